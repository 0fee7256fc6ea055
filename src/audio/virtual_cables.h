#pragma once

#include <expected>
#include <string>
#include <vector>

#include "audio/audio_error.h"

namespace vesk::audio {

// The two virtual cables the program routes calls through: a playback end "<label> Input (Virtual Cable)"
// and a capture end "<label> Output (Virtual Cable)" that hears it.
struct CableSpec {
    std::string label;        // "CABLE-A"
    std::string sink_id;      // the render end's id: "falandro_cable_a"
    std::string input_name;   // "CABLE-A Input (Virtual Cable)"
    std::string output_name;  // "CABLE-A Output (Virtual Cable)"
};
const std::vector<CableSpec>& standard_cables();

struct CableReport {
    std::string label;
    bool input_created = false;  // false when a device of that name was already there
    bool output_created = false;
};

struct CablesResult {
    std::string
        server_name;  // as the server reports it, e.g. "pulseaudio" or "PulseAudio (on PipeWire 0.3.65)"
    std::vector<CableReport> cables;
};

// Creates, in the running sound server, whichever end of the standard cables is missing. Creating twice
// changes nothing. The cables last until the server restarts.
std::expected<CablesResult, AudioError> ensure_virtual_cables();

// The server commands that create one cable: a null sink and a source that remaps its monitor.
std::string null_sink_arguments(const CableSpec& cable);
// master_sink_id: the render end it hears (the cable's own sink, or one of that name already there).
std::string remap_source_arguments(const CableSpec& cable, const std::string& master_sink_id);

}  // namespace vesk::audio
