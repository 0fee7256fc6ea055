#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "audio/route/route_record.h"

namespace vesk::audio {

// A client connection of the sound server, with the process that opened it.
struct RouteClient {
    std::uint32_t index = 0;
    std::uint32_t pid = 0;  // 0 when the client did not say
    std::string binary;     // application.process.binary
};

// A playback stream (flow Render, a sink input) or a recording stream (flow Capture, a source output).
struct RouteStream {
    RouteFlow flow = RouteFlow::Render;
    std::uint32_t index = 0;
    bool module_owned = false;  // opened by a module of the server (a loopback, a cable's plumbing)
    std::uint32_t pid = 0;      // of the process behind it (its own properties, else its client's)
    std::string binary;
    std::string device;       // the sink or source it is on
    std::string restore_key;  // its entry in the server's per-application memory; empty when it has none
};

// One entry of the server's per-application memory (the stream-restore database): the device, volume and
// mute state the next stream with that key starts with.
struct RestoreEntry {
    std::string name;
    std::string device;                   // empty when the entry keeps no device
    std::vector<std::uint8_t> positions;  // channel map of the volume
    std::vector<std::uint32_t> volume;    // empty when the entry keeps no volume
    bool mute = false;

    bool operator==(const RestoreEntry&) const = default;
};

// A stream that appeared after the last look.
struct StreamEvent {
    RouteFlow flow = RouteFlow::Render;
    std::uint32_t index = 0;
};

// The few sound-server operations routing needs, each one call to the server. Errors are the server's
// own texts; the router says which step failed. The real one sits on libpulse, tests use a fake.
class RoutingServer {
  public:
    virtual ~RoutingServer() = default;

    virtual std::expected<std::vector<RouteClient>, std::string> clients() = 0;
    virtual std::expected<std::vector<RouteStream>, std::string> streams() = 0;
    virtual std::expected<void, std::string> move(RouteFlow flow, std::uint32_t index,
                                                  const std::string& device) = 0;
    // The names of the sinks (Render) or sources (Capture), and the server's default one.
    virtual std::expected<std::vector<std::string>, std::string> devices(RouteFlow flow) = 0;
    virtual std::expected<std::string, std::string> default_device(RouteFlow flow) = 0;

    // False when the server keeps no per-application memory (no stream-restore module).
    virtual bool has_restore_database() = 0;
    virtual std::expected<std::vector<RestoreEntry>, std::string> restore_entries() = 0;
    virtual std::expected<void, std::string> write_restore_entry(const RestoreEntry& entry) = 0;
    virtual std::expected<void, std::string> delete_restore_entry(const std::string& name) = 0;

    // Waits up to `timeout` for the server's news and returns the streams that appeared meanwhile.
    virtual std::vector<StreamEvent> wait_for_streams(std::chrono::milliseconds timeout) = 0;
};

}  // namespace vesk::audio
