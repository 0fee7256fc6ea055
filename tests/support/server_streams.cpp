/*
 * Turns pactl's JSON listings into ServerStream records that tests can filter or wait on. Each
 * reading runs pactl four times, twice for devices and twice for streams, then joins them by
 * device index. Nothing is cached, so every call asks the server again, and the four listings are
 * not one atomic snapshot.
 */
#include "support/server_streams.h"

#include <algorithm>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/poll.h"
#include "support/sound_server.h"

namespace vesk::test {
namespace {

std::optional<nlohmann::json> list(const std::string& what) {
    const auto out = pactl("-f json list " + what);
    if (!out) {
        return std::nullopt;
    }
    // With exceptions off, malformed text parses to a discarded value, which fails the array test
    // below and so ends like a failed pactl run.
    auto parsed = nlohmann::json::parse(*out, nullptr, false);
    if (!parsed.is_array()) {
        return std::nullopt;
    }
    return parsed;
}

// A missing property gives an empty string; one that is present must be a JSON string, or get
// throws.
std::string property(const nlohmann::json& stream, const char* key) {
    const auto props = stream.find("properties");
    if (props == stream.end() || !props->contains(key)) {
        return "";
    }
    return (*props)[key].get<std::string>();
}

}  // namespace

std::optional<std::vector<ServerStream>> server_streams() {
    const auto sinks = list("sinks");
    const auto sources = list("sources");
    const auto inputs = list("sink-inputs");
    const auto outputs = list("source-outputs");
    if (!sinks || !sources || !inputs || !outputs) {
        return std::nullopt;
    }
    // Separate maps, so sink 0 and source 0 can keep different names.
    std::map<std::uint32_t, std::string> sink_names;
    std::map<std::uint32_t, std::string> source_names;
    for (const auto& s : *sinks) {
        sink_names[s["index"].get<std::uint32_t>()] = s["name"].get<std::string>();
    }
    for (const auto& s : *sources) {
        source_names[s["index"].get<std::uint32_t>()] = s["name"].get<std::string>();
    }
    std::vector<ServerStream> streams;
    for (const bool playback : {true, false}) {
        for (const auto& s : playback ? *inputs : *outputs) {
            if (!s.contains("client") || s["client"].is_null()) {
                continue;
            }
            ServerStream out;
            out.playback = playback;
            out.index = s["index"].get<std::uint32_t>();
            const std::string pid = property(s, "application.process.id");
            // 0 marks a stream that states no process id; stoul would throw on the empty string.
            out.pid = pid.empty() ? 0 : static_cast<std::uint32_t>(std::stoul(pid));
            out.binary = property(s, "application.process.binary");
            out.media_name = property(s, "media.name");
            const auto device = s[playback ? "sink" : "source"].get<std::uint32_t>();
            // An index absent from the device listing yields an empty name, since operator[]
            // inserts one.
            out.device = playback ? sink_names[device] : source_names[device];
            streams.push_back(std::move(out));
        }
    }
    return streams;
}

// A failed pactl run also gives an empty list here, so empty does not prove that the process has
// no streams.
std::vector<ServerStream> streams_of(std::uint32_t pid) {
    std::vector<ServerStream> mine;
    for (auto& s : server_streams().value_or(std::vector<ServerStream>{})) {
        if (s.pid == pid) {
            mine.push_back(std::move(s));
        }
    }
    return mine;
}

bool has_stream(const std::vector<ServerStream>& streams, std::uint32_t pid, bool playback,
                std::string_view device) {
    return std::any_of(streams.begin(), streams.end(), [&](const ServerStream& s) {
        return s.pid == pid && s.playback == playback && s.device == device;
    });
}

bool wait_for_streams(const std::function<bool(const std::vector<ServerStream>&)>& condition,
                      std::chrono::milliseconds timeout) {
    // A failed reading counts as "not yet" and is retried. The timeout is checked only between
    // polls, so slow pactl runs can stretch the wait beyond it.
    return eventually(
        [&] {
            const auto streams = server_streams();
            return streams && condition(*streams);
        },
        timeout, std::chrono::milliseconds(50));
}

}  // namespace vesk::test
