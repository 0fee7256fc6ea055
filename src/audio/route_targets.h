#pragma once

#include <optional>
#include <string>

namespace vesk::audio {

// Where call programs are routed: the capture end of the outbound cable as their microphone and the render
// end of the inbound cable as their speaker. Absent = leave that flow alone.
struct RouteTargets {
    std::optional<std::string> microphone;
    std::optional<std::string> speaker;

    bool operator==(const RouteTargets&) const = default;
};

}  // namespace vesk::audio
