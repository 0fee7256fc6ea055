#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio_error.h"
#include "audio/route/route_error.h"
#include "audio/route/route_record.h"
#include "audio/route/routing_server.h"
#include "audio/route_targets.h"

namespace vesk::audio {

// Sends the streams of chosen call programs to the cables while the program runs and puts them back
// afterwards, on the routing thread only. Processes are matched by the binary the sound server reports;
// this process's own streams and streams opened by server modules are never touched. Every change to the
// table of routed processes rewrites the state file, so that a run that does not end can be undone by the
// next one.
class AppRouter {
  public:
    // own_pid: the process whose streams are never moved (this one). settle: how long restore_all keeps
    // watching the streams it moved back, moving again any that returned to a cable.
    AppRouter(std::filesystem::path state_path, std::unique_ptr<RoutingServer> server, std::uint32_t own_pid,
              std::chrono::milliseconds settle = std::chrono::milliseconds(0));
    // Restores whatever is still routed, discarding the failures.
    ~AppRouter();
    AppRouter(const AppRouter&) = delete;
    AppRouter& operator=(const AppRouter&) = delete;

    // Puts back the streams a run that did not end left on the cables (only those still on the device that
    // run routed them to) and deletes the state file. Returns how many (process, flow) pairs were put back.
    std::expected<std::size_t, AudioError> undo_leftovers();

    // Routes the running processes named in `names` that are not routed yet, and any stream of a routed
    // process that was missed. Returns the processes routed for the first time.
    std::expected<std::vector<RoutedProcess>, AudioError> route_tick(std::span<const std::string> names,
                                                                     const RouteTargets& targets);

    // Routes at once the new streams of routed processes; a new stream of a named process that is not
    // routed yet starts a whole tick. Failures are left to the next tick.
    std::vector<RoutedProcess> route_new_streams(std::span<const StreamEvent> events,
                                                 std::span<const std::string> names,
                                                 const RouteTargets& targets);

    // Moves the routed processes' streams that are still on the cables back to where they were (or to the
    // current default when that device is gone), puts the server's per-application memory back as it was
    // before the run, forgets the routed processes and deletes the state file. Returns one text per
    // failure: "<executable> (<pid>): <error>".
    std::vector<std::string> restore_all();

    // Every record of every routed process, in the table's order.
    std::vector<RouteRecord> records() const;
    RoutingServer& server() { return *server_; }

  private:
    struct Process {
        std::string executable;
        std::vector<RouteRecord> records;
        std::set<std::pair<RouteFlow, std::uint32_t>> handled;  // streams already seen (moved or left)
    };
    // A stream-restore entry as it was before the first stream with its key was moved.
    struct Remembered {
        std::optional<RestoreEntry> before;
        std::string routed;
        std::string executable;
        std::uint32_t pid = 0;
    };

    bool route_flow(Process& process, std::uint32_t pid, RouteFlow flow, const std::string& target,
                    const std::vector<RouteStream>& streams);
    bool route_stream(Process& process, const RouteStream& stream);
    void remember_entry(const RouteStream& stream, const std::string& routed, const Process& process);
    // The previous device when it still exists, else the current default.
    std::expected<std::string, AudioError> destination(const RouteRecord& record);
    std::expected<std::string, AudioError> leftover_destination(
        RouteFlow flow, const std::vector<std::optional<std::string>>& previous);
    bool belongs_to(const RouteStream& stream, std::uint32_t pid, const std::string& executable) const;
    void save_state() const;
    void save_memory() const;
    void undo_memory_leftovers();

    std::filesystem::path state_path_;
    std::unique_ptr<RoutingServer> server_;
    std::uint32_t own_pid_ = 0;
    std::chrono::milliseconds settle_{0};
    std::map<std::uint32_t, Process> table_;
    std::map<std::string, Remembered> remembered_;
    std::optional<std::vector<RestoreEntry>> entries_;  // read once per tick or event batch
};

}  // namespace vesk::audio
