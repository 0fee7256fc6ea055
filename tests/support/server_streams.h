#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::test {

// A client stream on the sound server in PULSE_SERVER, as pactl sees it.
struct ServerStream {
    bool playback = true;  // a sink input; else a source output
    std::uint32_t index = 0;
    std::uint32_t pid = 0;
    std::string binary;
    std::string media_name;
    std::string device;  // the sink's or source's name
};

// Every stream opened by a client (module-owned ones are left out); nothing when pactl fails.
std::optional<std::vector<ServerStream>> server_streams();

// The streams of one process.
std::vector<ServerStream> streams_of(std::uint32_t pid);

// Whether `streams` hold one of process `pid` on `device`: a playback stream (sink input) or a recording one.
bool has_stream(const std::vector<ServerStream>& streams, std::uint32_t pid, bool playback,
                std::string_view device);

// Polls the server until the condition on the streams holds (true) or the time runs out (false).
bool wait_for_streams(const std::function<bool(const std::vector<ServerStream>&)>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace vesk::test
