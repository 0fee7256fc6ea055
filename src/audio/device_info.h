#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::audio {

enum class DeviceKind : std::uint8_t { Capture, Playback };

// The word used in error texts for a kind: "Capture" or "Playback".
std::string_view kind_name(DeviceKind kind);

// One active audio endpoint as the system lists it.
struct DeviceInfo {
    std::string id;                    // stable identifier (the sink or source name on PulseAudio)
    std::string name;                  // the name users see and match against
    std::uint32_t sample_rate_hz = 0;  // of the shared mix format; 0 when it could not be read
    std::uint16_t channels = 0;        // 0 when it could not be read
    DeviceKind kind = DeviceKind::Capture;
    bool is_default = false;

    bool operator==(const DeviceInfo&) const = default;
};

}  // namespace vesk::audio
