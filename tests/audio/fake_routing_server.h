/*
 * Answers the RoutingServer calls from plain data in memory, so routing code can be tested without
 * a sound server. A test fills the shared state with streams, devices, restore entries and
 * failures, lets a router work on it, then reads the recorded moves and the resulting devices.
 * Each override locks the state's mutex before touching it, while open and find leave the locking
 * to their caller.
 */
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/route/routing_server.h"

namespace vesk::audio::test {

// What a fake sound server holds; shared so a test can look and change it while a router owns the fake.
struct FakeServerState {
    std::mutex mutex;  // for the thread tests: the routing thread and the test both touch the state
    std::vector<RouteClient> clients;
    std::vector<RouteStream> streams;
    // These two lists decide which targets a move accepts: sinks for the Render flow, sources
    // otherwise. A name missing here makes the move fail.
    std::vector<std::string> sinks{"speakers", "cable_b", "headset"};
    std::vector<std::string> sources{"mic", "cable_a_out", "headset_mic"};
    std::string default_sink = "speakers";
    std::string default_source = "mic";
    // While false, moves leave no restore entries behind.
    bool database = true;
    // Keyed by the entry's name, which for entries made by a move is the stream's restore key.
    std::map<std::string, RestoreEntry> entries;
    std::vector<StreamEvent> events;
    // Operations that fail with this text ("clients", "streams", "move", "write", "delete", "entries").
    std::map<std::string, std::string> failing;
    std::set<std::uint32_t> failing_moves;  // stream indexes whose move fails
    std::vector<std::string> moves;         // "play 3 -> cable_b", in order
    // Streams the server puts back on this device right after their next move, once (as PipeWire's
    // session manager may do with a target it remembered).
    std::map<std::uint32_t, std::string> bounce_back;

    // Adds a client for the process (once) and a stream of it on `device`; returns the stream's index.
    std::uint32_t open(RouteFlow flow, std::uint32_t pid, const std::string& binary,
                       const std::string& device, const std::string& key = "") {
        // Takes no lock, so once another thread uses the state the caller must hold the mutex. A
        // second call with the same pid adds only a stream, and the client keeps the binary of the
        // first call.
        if (std::none_of(clients.begin(), clients.end(),
                         [&](const RouteClient& c) { return c.pid == pid; })) {
            clients.push_back({static_cast<std::uint32_t>(clients.size()), pid, binary});
        }
        RouteStream s;
        s.flow = flow;
        // One counter serves both flows, so streams opened here never share an index.
        s.index = next_index++;
        s.pid = pid;
        s.binary = binary;
        s.device = device;
        s.restore_key = key;
        streams.push_back(s);
        return s.index;
    }
    // Returns null unless flow and index both match. The pointer goes into the vector, so it is
    // good only until streams changes, for example through another open.
    RouteStream* find(RouteFlow flow, std::uint32_t index) {
        for (auto& s : streams) {
            if (s.flow == flow && s.index == index) {
                return &s;
            }
        }
        return nullptr;
    }
    // Locks by itself, so calling it with the mutex already held would deadlock. An unknown stream
    // gives an empty string.
    std::string device_of(RouteFlow flow, std::uint32_t index) {
        std::lock_guard lock(mutex);
        const RouteStream* s = find(flow, index);
        return s != nullptr ? s->device : "";
    }
    std::uint32_t next_index = 10;
};

class FakeRoutingServer final : public RoutingServer {
  public:
    explicit FakeRoutingServer(std::shared_ptr<FakeServerState> state) : state_(std::move(state)) {}

    std::expected<std::vector<RouteClient>, std::string> clients() override {
        std::lock_guard lock(state_->mutex);
        if (auto f = fails("clients")) {
            return std::unexpected(*f);
        }
        return state_->clients;
    }
    std::expected<std::vector<RouteStream>, std::string> streams() override {
        std::lock_guard lock(state_->mutex);
        if (auto f = fails("streams")) {
            return std::unexpected(*f);
        }
        return state_->streams;
    }
    std::expected<void, std::string> move(RouteFlow flow, std::uint32_t index,
                                          const std::string& device) override {
        std::lock_guard lock(state_->mutex);
        if (auto f = fails("move")) {
            return std::unexpected(*f);
        }
        RouteStream* s = state_->find(flow, index);
        const auto& known = flow == RouteFlow::Render ? state_->sinks : state_->sources;
        // All checks come before the first change, so a failed move leaves the device, the log and
        // the restore entries as they were.
        if (s == nullptr || state_->failing_moves.contains(index) ||
            std::find(known.begin(), known.end(), device) == known.end()) {
            return std::unexpected(std::string("No such entity"));
        }
        s->device = device;
        state_->moves.push_back(std::string(flow_word(flow)) + " " + std::to_string(index) + " -> " + device);
        // Runs after the move is logged, so the log shows the requested device. With stream 10 set
        // to bounce to "speakers", a move to "cable_b" logs cable_b but leaves the stream on
        // speakers. Erasing the entry lets a second move stick.
        if (const auto bounce = state_->bounce_back.find(index); bounce != state_->bounce_back.end()) {
            s->device = bounce->second;
            state_->bounce_back.erase(bounce);
        }
        // Like the server's stream-restore module: a moved stream's device is remembered for its key.
        if (state_->database && !s->restore_key.empty()) {
            // Creates the entry if needed and otherwise keeps its other fields. It stores the
            // requested device even after a bounce, and streams with the same key overwrite each
            // other's entry.
            auto& e = state_->entries[s->restore_key];
            e.name = s->restore_key;
            e.device = device;
        }
        return {};
    }
    std::expected<std::vector<std::string>, std::string> devices(RouteFlow flow) override {
        std::lock_guard lock(state_->mutex);
        return flow == RouteFlow::Render ? state_->sinks : state_->sources;
    }
    std::expected<std::string, std::string> default_device(RouteFlow flow) override {
        std::lock_guard lock(state_->mutex);
        return flow == RouteFlow::Render ? state_->default_sink : state_->default_source;
    }
    bool has_restore_database() override {
        std::lock_guard lock(state_->mutex);
        return state_->database;
    }
    std::expected<std::vector<RestoreEntry>, std::string> restore_entries() override {
        std::lock_guard lock(state_->mutex);
        if (auto f = fails("entries")) {
            return std::unexpected(*f);
        }
        std::vector<RestoreEntry> all;
        for (const auto& [name, e] : state_->entries) {
            all.push_back(e);
        }
        return all;
    }
    std::expected<void, std::string> write_restore_entry(const RestoreEntry& entry) override {
        std::lock_guard lock(state_->mutex);
        if (auto f = fails("write")) {
            return std::unexpected(*f);
        }
        state_->entries[entry.name] = entry;
        return {};
    }
    std::expected<void, std::string> delete_restore_entry(const std::string& name) override {
        std::lock_guard lock(state_->mutex);
        if (auto f = fails("delete")) {
            return std::unexpected(*f);
        }
        // Deleting a name that has no entry also succeeds.
        state_->entries.erase(name);
        return {};
    }
    std::vector<StreamEvent> wait_for_streams(std::chrono::milliseconds timeout) override {
        {
            // The inner scope ends the lock before the sleep below, so the test can change the
            // state meanwhile. Pending events are handed out once, and those added during the
            // sleep wait for the next call.
            std::lock_guard lock(state_->mutex);
            if (!state_->events.empty()) {
                return std::exchange(state_->events, {});
            }
        }
        // The cap of 5 ms keeps a polling loop quick even when it asks for a long timeout.
        std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(5)));
        return {};
    }

  private:
    // The caller must hold the mutex. A failure set by a test lasts until the test removes it from
    // the map.
    std::optional<std::string> fails(const std::string& what) const {
        auto it = state_->failing.find(what);
        return it != state_->failing.end() ? std::optional<std::string>(it->second) : std::nullopt;
    }
    std::shared_ptr<FakeServerState> state_;
};

}  // namespace vesk::audio::test
