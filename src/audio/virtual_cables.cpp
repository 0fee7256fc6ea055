#include "audio/virtual_cables.h"

namespace vesk::audio {

const std::vector<CableSpec>& standard_cables() {
    static const std::vector<CableSpec> cables = {
        {"CABLE-A", "falandro_cable_a", "CABLE-A Input (Virtual Cable)", "CABLE-A Output (Virtual Cable)"},
        {"CABLE-B", "falandro_cable_b", "CABLE-B Input (Virtual Cable)", "CABLE-B Output (Virtual Cable)"},
    };
    return cables;
}

std::string null_sink_arguments(const CableSpec& cable) {
    return "sink_name=" + cable.sink_id + " rate=48000 channels=2 sink_properties=\"device.description='" +
           cable.input_name + "'\"";
}

std::string remap_source_arguments(const CableSpec& cable, const std::string& master_sink_id) {
    return "source_name=" + cable.sink_id + "_out master=" + master_sink_id +
           " rate=48000 channels=2 source_properties=\"device.description='" + cable.output_name + "'\"";
}

}  // namespace vesk::audio
