#include "audio/virtual_cables.h"

#include "common/audio_constants.h"

namespace vesk::audio {

const std::vector<CableSpec>& standard_cables() {
    static const std::vector<CableSpec> cables = {
        {"CABLE-A", "falandro_cable_a", "CABLE-A Input (Virtual Cable)", "CABLE-A Output (Virtual Cable)"},
        {"CABLE-B", "falandro_cable_b", "CABLE-B Input (Virtual Cable)", "CABLE-B Output (Virtual Cable)"},
    };
    return cables;
}

namespace {
// The cables run at the program's own rate, so no stream through them is resampled by the server.
const std::string kFormat = " rate=" + std::to_string(kSampleRateHz) + " channels=2 ";
}  // namespace

std::string null_sink_arguments(const CableSpec& cable) {
    return "sink_name=" + cable.sink_id + kFormat + "sink_properties=\"device.description='" +
           cable.input_name + "'\"";
}

std::string remap_source_arguments(const CableSpec& cable, const std::string& master_sink_id) {
    return "source_name=" + cable.sink_id + "_out master=" + master_sink_id + kFormat +
           "source_properties=\"device.description='" + cable.output_name + "'\"";
}

}  // namespace vesk::audio
