#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::audio {

// Which side of a call program is routed: its speaker (playback streams, the render flow) or its
// microphone (recording streams, the capture flow).
enum class RouteFlow : std::uint8_t { Render, Capture };

// The word of the state file: "play" or "cap".
std::string_view flow_word(RouteFlow flow);

// One flow of one routed process: where its streams were before and where they were sent.
struct RouteRecord {
    std::string executable;  // as the system reports the process's binary
    std::uint32_t pid = 0;   // 0 when read back from the state file
    RouteFlow flow = RouteFlow::Render;
    std::optional<std::string> previous;  // the device it used before; none when it had none of its own
    std::string routed;                   // the device it was sent to

    bool operator==(const RouteRecord&) const = default;
};

// A process routed for the first time, as the log names it.
struct RoutedProcess {
    std::string executable;
    std::uint32_t pid = 0;

    bool operator==(const RoutedProcess&) const = default;
};

}  // namespace vesk::audio
