/*
 * Gives each running process of the named programs a preferred device per flow and remembers the
 * preference it replaced. undo_leftovers works from the state file of an earlier run, so it
 * belongs before the first route_tick, which rewrites that file once it routes a process.
 * route_tick fills table_, the record of what must be put back; restore_all replays and empties
 * it. The table holds device ids, and read_preference and set_preference convert them from and to
 * interface paths.
 */
#include "audio/route/policy_router.h"

#include <system_error>

#include <fmt/format.h>

#include "audio/route/route_error.h"
#include "audio/route/route_names.h"
#include "audio/route/route_state_file.h"
#include "common/files.h"

namespace vesk::audio {
namespace {

void remove_state_file(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace

PolicyRouter::PolicyRouter(std::filesystem::path state_path, std::unique_ptr<AudioPolicy> policy)
    : state_path_(std::move(state_path)), policy_(std::move(policy)) {}

PolicyRouter::~PolicyRouter() {
    // restore_all leaves the table empty, so a router that was already restored does not set the
    // preferences a second time here.
    if (!table_.empty()) {
        (void)restore_all();
    }
}

std::expected<std::optional<std::string>, AudioError> PolicyRouter::read_preference(std::uint32_t pid,
                                                                                    RouteFlow flow) {
    auto path = policy_->persisted_default(pid, flow, AudioRole::Multimedia);
    if (!path) {
        return std::unexpected(route_error("ler", path.error()));
    }
    // An empty path becomes nullopt, which set_preference turns back into removing the preference,
    // so "had none" survives the round trip.
    if (path->empty()) {
        return std::nullopt;
    }
    return device_id_from_path(*path);
}

std::expected<void, AudioError> PolicyRouter::set_preference(std::uint32_t pid, RouteFlow flow,
                                                             const std::optional<std::string>& device_id) {
    std::optional<std::string> path;
    if (device_id) {
        path = device_interface_path(flow, *device_id);
    }
    // Stops at the first refusal, so an error can mean that the multimedia role has already
    // changed while the console role has not.
    for (const AudioRole role : {AudioRole::Multimedia, AudioRole::Console}) {
        if (auto set = policy_->set_persisted_default(pid, flow, role, path); !set) {
            return std::unexpected(route_error("definir", set.error()));
        }
    }
    return {};
}

std::expected<std::vector<RunningProcess>, AudioError> PolicyRouter::processes(
    std::span<const std::string> names) {
    auto all = policy_->processes();
    if (!all) {
        return std::unexpected(route_error("processos", all.error()));
    }
    return processes_named(*all, names);
}

std::expected<std::size_t, AudioError> PolicyRouter::undo_leftovers() {
    const auto text = files::read(state_path_);
    if (!text) {
        return 0;
    }
    const auto records = parse_route_state(*text);
    std::size_t count = 0;
    if (!records.empty()) {
        std::vector<std::string> names;
        for (const auto& r : records) {
            // A program with a play and a cap record is listed twice, which does no harm: the
            // names only serve as a membership test.
            names.push_back(r.executable);
        }
        const auto running = processes(names);
        if (!running) {
            // Returning before the removal below keeps the state file, so a later run can try the
            // undo again.
            return std::unexpected(running.error());
        }
        for (const auto& p : *running) {
            // Records read back carry pid 0, so they are matched by executable. Two running
            // processes of a program with a play and a cap record give four preferences to check.
            for (const auto& r : records) {
                if (!equal_ignoring_ascii_case(r.executable, p.executable)) {
                    continue;
                }
                const auto now = read_preference(p.pid, r.flow);
                if (!now) {
                    return std::unexpected(now.error());
                }
                // A preference the user has changed since is left as the user set it.
                if (*now && equal_ignoring_ascii_case(**now, r.routed) &&
                    set_preference(p.pid, r.flow, r.previous)) {
                    ++count;
                }
            }
        }
    }
    remove_state_file(state_path_);
    return count;
}

std::expected<std::vector<RoutedProcess>, AudioError> PolicyRouter::route_tick(
    std::span<const std::string> names, const RouteTargets& targets) {
    const auto running = processes(names);
    if (!running) {
        return std::unexpected(running.error());
    }
    std::vector<RoutedProcess> added;
    for (const auto& p : *running) {
        // A process in the table already prefers the cable; reading it again would record the
        // cable as its previous device.
        if (table_.contains(p.pid)) {
            continue;
        }
        std::vector<RouteRecord> records;
        for (const RouteFlow flow : {RouteFlow::Render, RouteFlow::Capture}) {
            const auto& target = flow == RouteFlow::Render ? targets.speaker : targets.microphone;
            if (!target) {
                continue;
            }
            // The read must come before the set, since afterwards the old preference can no longer
            // be learned. A failed read skips the flow, because it could not be put back.
            const auto previous = read_preference(p.pid, flow);
            if (!previous) {
                continue;
            }
            if (set_preference(p.pid, flow, *target)) {
                records.push_back({p.executable, p.pid, flow, *previous, *target});
            } else {
                // The first role may have taken the cable before the second refused: the flow goes back to
                // what it was, or the next tick would read the cable as the app's own choice.
                (void)set_preference(p.pid, flow, *previous);
            }
        }
        if (!records.empty()) {
            // Only flows that were set have a record. With the speaker set and the microphone
            // refused, the process enters the table with one record, and restore_all touches only
            // the speaker.
            table_.emplace(p.pid, std::move(records));
            added.push_back({p.executable, p.pid});
        }
    }
    if (!added.empty()) {
        save_state();
    }
    return added;
}

std::vector<std::string> PolicyRouter::restore_all() {
    std::vector<std::string> failures;
    for (const auto& [pid, records] : table_) {
        for (const auto& r : records) {
            if (auto set = set_preference(pid, r.flow, r.previous); !set) {
                failures.push_back(fmt::format("{} ({}): {}", r.executable, pid, set.error().display_text()));
            }
        }
    }
    table_.clear();
    remove_state_file(state_path_);
    return failures;
}

std::vector<RouteRecord> PolicyRouter::records() const {
    std::vector<RouteRecord> all;
    for (const auto& [pid, records] : table_) {
        all.insert(all.end(), records.begin(), records.end());
    }
    return all;
}

// Writes the whole table, not just the new processes, because the file is replaced each time.
void PolicyRouter::save_state() const {
    // A state file that cannot be written only costs the undo after a crash.
    (void)files::write_atomic(state_path_, format_route_state(records()));
}

}  // namespace vesk::audio
