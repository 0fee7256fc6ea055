#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "audio/audio_backend.h"
#include "audio/device_info.h"
#include "common/app_log.h"
#include "pipeline/modes.h"

namespace vesk::app {

// The user's microphone: the capture device named by `mic`, or the system default when `mic` is blank.
// Logs the choice and warns about a Bluetooth call-mode rate or a virtual cable; fails with the text of a
// listing or lookup failure, or when there is no default.
std::expected<audio::DeviceInfo, std::string> choose_microphone(audio::AudioBackend& backend,
                                                                std::string_view mic, AppLog& log);

// The user's headphones: the playback device named by `headphones`, or the system default output.
std::expected<audio::DeviceInfo, std::string> choose_headphones(audio::AudioBackend& backend,
                                                                std::string_view headphones, AppLog& log);

// What a stream opens for a device setting and the device chosen for it: the default keyword when the
// setting is blank or names the default, so the stream follows the system default as it changes (an
// unplugged headset hands over to the next default); otherwise the chosen device itself.
std::string stream_device_query(std::string_view setting, const audio::DeviceInfo& chosen);

// A device name that belongs to a virtual audio cable ("CABLE" with "VB-AUDIO", or with "VIRTUAL CABLE"
// as the cables created on this system are described), whatever the letter case.
bool is_virtual_cable(std::string_view name);

// Whether the outbound direction needs echo protection, from `echo_guard` and the headphones' name.
bool echo_guard_needed(std::string_view echo_guard, std::string_view headphones_name);
// `echo_guard` asks for the gate alone, without the echo canceller.
bool gate_only(std::string_view echo_guard);

// What the run sets up against echo, with the line it logs.
struct EchoDecision {
    pipeline::EchoProtection echo = pipeline::EchoProtection::None;
    std::string log_line;

    bool operator==(const EchoDecision&) const = default;
};

// In the conversation mode, with headphones chosen.
EchoDecision decide_echo(std::string_view echo_guard, std::string_view headphones_name);
// When the canceller was decided but this build has none: the gate alone, said so.
EchoDecision echo_without_canceller(std::string_view headphones_name);
// In the listen-only mode, where the microphone is not used.
EchoDecision echo_for_listen_only();

}  // namespace vesk::app
