#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::audio {

// Which side of a call program is routed: its speaker (playback streams) or its microphone (recording
// streams).
enum class RouteFlow : std::uint8_t { Render, Capture };

// The word of the state file: "play" or "cap".
std::string_view flow_word(RouteFlow flow);

// One flow of one routed process: where its streams were before and where they were sent.
struct RouteRecord {
    std::string executable;  // as the sound server reports the process's binary
    std::uint32_t pid = 0;   // 0 when read back from the state file
    RouteFlow flow = RouteFlow::Render;
    std::optional<std::string> previous;  // the device its streams were on; none when it had no stream yet
    std::string routed;                   // the device they were moved to

    bool operator==(const RouteRecord&) const = default;
};

}  // namespace vesk::audio
