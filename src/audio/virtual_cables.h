#pragma once

#include <expected>
#include <filesystem>
#include <optional>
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

// Where the cables come from a driver the user installs (Windows), what `falandro cables` says instead of
// creating them: the driver, its two cables and which of their ends this system has now. Nothing where the
// program creates the cables itself.
std::optional<std::string> cables_driver_notice();

// Creates, in the running sound server, whichever end of the standard cables is missing. Creating twice
// changes nothing. The cables last until the server restarts.
std::expected<CablesResult, AudioError> ensure_virtual_cables();

// The server commands that create one cable: a null sink and a source that remaps its monitor.
std::string null_sink_arguments(const CableSpec& cable);
// master_sink_id: the render end it hears (the cable's own sink, or one of that name already there).
std::string remap_source_arguments(const CableSpec& cable, const std::string& master_sink_id);

// Where a user's sound server reads its own start-up configuration.
struct CableConfigPlaces {
    std::filesystem::path
        pipewire_pulse_dir;           // drop-ins pipewire-pulse reads: .../pipewire/pipewire-pulse.conf.d
    std::filesystem::path pulse_dir;  // PulseAudio's user folder, where its default.pa lives
    // A default.pa PulseAudio reads before the one in pulse_dir (the old ~/.pulse), when there is one.
    std::optional<std::filesystem::path> pulse_earlier_script;
    std::filesystem::path system_script = "/etc/pulse/default.pa";  // what a user's default.pa replaces
};
// The places as the servers find them: PipeWire under XDG_CONFIG_HOME (else ~/.config); PulseAudio in
// PULSE_CONFIG_PATH, else ~/.config/pulse (it does not follow XDG_CONFIG_HOME for these files).
CableConfigPlaces cable_config_places(const std::filesystem::path& home,
                                      const std::optional<std::filesystem::path>& xdg_config_home,
                                      const std::optional<std::filesystem::path>& pulse_config_path);
// The places of this user, from the environment; nothing without a home folder.
std::optional<CableConfigPlaces> user_cable_config_places();

// Writes the files that make the server named `server_name` (as CablesResult reports it) create the
// cables at every start. Only files the program wrote are ever replaced. The lines say what was done;
// the error is the text users see when nothing could be kept.
std::expected<std::vector<std::string>, std::string> persist_virtual_cables(const std::string& server_name,
                                                                            const CableConfigPlaces& places);
// Deletes what persist_virtual_cables wrote, for either server, and nothing else.
std::vector<std::string> forget_virtual_cables(const CableConfigPlaces& places);
// Takes the program's cables out of the running server; how many server modules went.
std::expected<int, AudioError> unload_virtual_cables();

}  // namespace vesk::audio
