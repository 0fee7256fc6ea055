/*
 * Moves the streams of chosen programs to target devices and puts them back at the end of the run,
 * or at the next start if the run was cut short. route_tick finds processes by program name and
 * enters them in a table, route_new_streams handles streams as their events arrive, and
 * restore_all reverses what both did. The table keeps each process's records, one per routed flow,
 * and the streams already dealt with; a second map keeps what the server's restore entries held
 * before the first move. Both are mirrored to files, which undo_leftovers reads, so it has to run
 * before any routing replaces them.
 */
#include "audio/route/app_router.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "audio/route/route_names.h"
#include "audio/route/route_state_file.h"
#include "common/files.h"

namespace vesk::audio {
namespace {

constexpr RouteFlow kFlows[] = {RouteFlow::Render, RouteFlow::Capture};

// Returns a reference into targets, which must outlive it; an empty value means that flow is not
// routed.
const std::optional<std::string>& target_of(const RouteTargets& targets, RouteFlow flow) {
    return flow == RouteFlow::Render ? targets.speaker : targets.microphone;
}

// The error_code overload keeps a missing or locked file from throwing, which matters because the
// destructor can get here.
void remove_state_file(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// Beside the state file, what the server's per-application memory held before the run, so that a start
// after a crash can put back the entries of programs that had no stream open at that moment.
std::filesystem::path memory_path(const std::filesystem::path& state_path) {
    // The extension is replaced, not added: "routes.state" gives "routes.memory". A state path
    // that already ended in ".memory" would make both files one.
    auto path = state_path;
    return path.replace_extension(".memory");
}

// One tab-separated line of the memory file: key, routed device, "1" or "0", earlier device. With
// had_entry false the device says nothing, and undoing means deleting the entry.
struct MemoryLine {
    std::string key;
    std::string routed;
    bool had_entry = false;
    std::string device;
};

std::vector<MemoryLine> parse_memory(std::string_view text) {
    std::vector<MemoryLine> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        std::vector<std::string_view> fields;
        // Runs once more after the last tab, so an empty last field still counts: "k", "cable",
        // "0" and nothing after the third tab make four fields, the form written for a key that
        // had no entry.
        for (std::size_t tab = 0; tab != std::string_view::npos;) {
            tab = line.find('\t');
            fields.push_back(line.substr(0, tab));
            line = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
        }
        // A line cut short or otherwise malformed is dropped alone; the others are still used.
        if (fields.size() == 4 && (fields[2] == "0" || fields[2] == "1")) {
            lines.push_back(
                {std::string(fields[0]), std::string(fields[1]), fields[2] == "1", std::string(fields[3])});
        }
    }
    return lines;
}

std::string failure_text(const std::string& executable, std::uint32_t pid, const AudioError& error) {
    return fmt::format("{} ({}): {}", executable, pid, error.display_text());
}

}  // namespace

AppRouter::AppRouter(std::filesystem::path state_path, std::unique_ptr<RoutingServer> server,
                     std::uint32_t own_pid, std::chrono::milliseconds settle)
    : state_path_(std::move(state_path)), server_(std::move(server)), own_pid_(own_pid), settle_(settle) {}

AppRouter::~AppRouter() {
    // The check matters: restore_all deletes both files, so a router that never routed anything
    // would otherwise erase what a crashed run left for undo_leftovers.
    if (!table_.empty() || !remembered_.empty()) {
        (void)restore_all();
    }
}

bool AppRouter::belongs_to(const RouteStream& stream, std::uint32_t pid,
                           const std::string& executable) const {
    // The binary is checked too: a process id may be reused by another program once ours has ended.
    return !stream.module_owned && stream.pid == pid && stream.pid != own_pid_ &&
           equal_ignoring_ascii_case(stream.binary, executable);
}

// The count is of processes per group, not of streams: a process restored for both flows counts
// twice. When the server cannot be queried it returns before the files are removed, so a later
// call can try again.
std::expected<std::size_t, AudioError> AppRouter::undo_leftovers() {
    // The memory file can exist alone: it is written before a stream moves, the state file only
    // after the routing pass.
    const auto text = files::read(state_path_);
    if (!text) {
        undo_memory_leftovers();
        return 0;
    }
    // The file does not say which process a line was for: lines of several processes of one program that
    // went to the same device are undone together, each stream once.
    struct Group {
        // Supplies the flow, program and routed device shared by the whole group; its own previous
        // device is also the first item of the list below.
        RouteRecord first;
        std::vector<std::optional<std::string>> previous;
    };
    std::vector<Group> groups;
    for (auto& record : parse_route_state(*text)) {
        auto same = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
            return g.first.flow == record.flow &&
                   equal_ignoring_ascii_case(g.first.executable, record.executable) &&
                   equal_ignoring_ascii_case(g.first.routed, record.routed);
        });
        if (same == groups.end()) {
            groups.push_back({record, {record.previous}});
        } else {
            same->previous.push_back(record.previous);
        }
    }
    std::size_t count = 0;
    if (!groups.empty()) {
        const auto clients = server_->clients();
        if (!clients) {
            return std::unexpected(route_error("processos", clients.error()));
        }
        const auto streams = server_->streams();
        if (!streams) {
            return std::unexpected(route_error("ler", streams.error()));
        }
        for (const auto& group : groups) {
            // A set, because one process may have several clients and its streams should be gone
            // through once. Processes are found by program name, as the ids of the earlier run may
            // no longer hold.
            std::set<std::uint32_t> pids;
            for (const auto& c : *clients) {
                if (c.pid != 0 && c.pid != own_pid_ &&
                    equal_ignoring_ascii_case(c.binary, group.first.executable)) {
                    pids.insert(c.pid);
                }
            }
            // Looked up at the first stream that needs it, then shared by the group's processes; a
            // group with nothing left on the cable asks the server for no destination.
            std::optional<std::string> to;
            for (const std::uint32_t pid : pids) {
                bool restored = false;
                for (const auto& s : *streams) {
                    // A stream the user has moved since is left where the user put it.
                    if (s.flow != group.first.flow || !belongs_to(s, pid, group.first.executable) ||
                        !equal_ignoring_ascii_case(s.device, group.first.routed)) {
                        continue;
                    }
                    if (!to) {
                        auto found = leftover_destination(group.first.flow, group.previous);
                        if (!found) {
                            return std::unexpected(found.error());
                        }
                        to = *found;
                    }
                    if (server_->move(s.flow, s.index, *to)) {
                        restored = true;
                    }
                }
                if (restored) {
                    ++count;
                }
            }
        }
    }
    // Comes after the moves, since moving a stream rewrites its entry; what still names the cable
    // afterwards is mostly left from programs with no stream open.
    undo_memory_leftovers();
    remove_state_file(state_path_);
    return count;
}

// Reports nothing to the caller, and the file is removed even when the entries could not be read,
// so it is tried once.
void AppRouter::undo_memory_leftovers() {
    const auto path = memory_path(state_path_);
    const auto text = files::read(path);
    if (!text) {
        return;
    }
    const auto lines = parse_memory(*text);
    if (!lines.empty() && server_->has_restore_database()) {
        if (const auto entries = server_->restore_entries()) {
            for (const auto& line : lines) {
                const auto now = std::find_if(entries->begin(), entries->end(),
                                              [&](const RestoreEntry& e) { return e.name == line.key; });
                // Only an entry still naming the cable is ours to put back; the rest was changed since.
                if (now == entries->end() || !equal_ignoring_ascii_case(now->device, line.routed)) {
                    continue;
                }
                if (line.had_entry) {
                    // Starts from the entry as it is now and changes the device alone, because the
                    // file recorded nothing else of the old entry.
                    RestoreEntry back = *now;
                    back.device = line.device;
                    (void)server_->write_restore_entry(back);
                } else {
                    (void)server_->delete_restore_entry(line.key);
                }
            }
        }
    }
    remove_state_file(path);
}

std::expected<std::string, AudioError> AppRouter::leftover_destination(
    RouteFlow flow, const std::vector<std::optional<std::string>>& previous) {
    // destination gives back the device asked for only if it still exists, and otherwise the
    // default. With "a" then "b" recorded and only "b" present, the first answer differs from "a",
    // so the loop goes on and returns "b".
    for (const auto& p : previous) {
        if (p) {
            RouteRecord r;
            r.flow = flow;
            r.previous = p;
            auto found = destination(r);
            if (!found || *found == *p) {
                return found;
            }
        }
    }
    // With no previous device, destination goes straight to the default one.
    RouteRecord none;
    none.flow = flow;
    return destination(none);
}

// Returns just the processes that entered the table in this call, not all those being routed. A
// failed query returns before the table is touched.
std::expected<std::vector<RoutedProcess>, AudioError> AppRouter::route_tick(
    std::span<const std::string> names, const RouteTargets& targets) {
    const auto clients = server_->clients();
    if (!clients) {
        return std::unexpected(route_error("processos", clients.error()));
    }
    std::vector<RoutedProcess> matched;
    for (const auto& c : *clients) {
        if (c.pid == 0 || c.pid == own_pid_ || !names_binary(names, c.binary)) {
            continue;
        }
        // A process with several clients is taken once, under the binary name of the first that
        // matched.
        if (std::none_of(matched.begin(), matched.end(), [&](const auto& m) { return m.pid == c.pid; })) {
            matched.push_back({c.binary, c.pid});
        }
    }
    // With a process in the table the streams are read even if no name matches now, since the last
    // loop may have new streams of it to route.
    if (matched.empty() && table_.empty()) {
        return std::vector<RoutedProcess>{};
    }
    const auto streams = server_->streams();
    if (!streams) {
        return std::unexpected(route_error("ler", streams.error()));
    }
    // Drops the cached restore entries; remember_entry reads them again at most once per pass if
    // the read succeeds.
    entries_.reset();

    std::vector<RoutedProcess> added;
    bool changed = false;
    for (const auto& m : matched) {
        auto it = table_.find(m.pid);
        if (it != table_.end() && !equal_ignoring_ascii_case(it->second.executable, m.executable)) {
            continue;  // another program under a reused process id; its routing ends with the run
        }
        // Works on a local until some flow is recorded. If every move fails nothing enters the
        // table, and the next tick treats the process as new.
        Process fresh{m.executable, {}, {}};
        Process& process = it != table_.end() ? it->second : fresh;
        for (const RouteFlow flow : kFlows) {
            const auto& target = target_of(targets, flow);
            // A flow is recorded once per process, so a different target in a later tick does not
            // move it again; its later streams follow the recorded device.
            const bool has_record = std::any_of(process.records.begin(), process.records.end(),
                                                [&](const RouteRecord& r) { return r.flow == flow; });
            if (target && !has_record && route_flow(process, m.pid, flow, *target, *streams)) {
                changed = true;
            }
        }
        if (it == table_.end() && !process.records.empty()) {
            table_.emplace(m.pid, std::move(fresh));
            added.push_back(m);
        }
    }
    // The safety net: streams that appeared without their event reaching us.
    for (const auto& s : *streams) {
        // Streams already handled are skipped inside route_stream, so one the user has moved since
        // is not pulled back.
        auto it = table_.find(s.pid);
        if (it != table_.end() && belongs_to(s, s.pid, it->second.executable) &&
            route_stream(it->second, s)) {
            changed = true;
        }
    }
    if (changed) {
        save_state();
    }
    return added;
}

// All or nothing for one flow of one process. Having no stream yet also succeeds: the record then
// has no previous device, and route_stream fills it in when the first stream is moved.
bool AppRouter::route_flow(Process& process, std::uint32_t pid, RouteFlow flow, const std::string& target,
                           const std::vector<RouteStream>& streams) {
    std::vector<const RouteStream*> mine;
    for (const auto& s : streams) {
        if (s.flow == flow && belongs_to(s, pid, process.executable)) {
            mine.push_back(&s);
        }
    }
    RouteRecord record{process.executable, pid, flow, std::nullopt, target};
    std::vector<const RouteStream*> moved;
    for (const RouteStream* s : mine) {
        // Already on the target, so there is nothing to move and no earlier device to learn, but
        // it is still marked as handled below.
        if (equal_ignoring_ascii_case(s->device, target)) {
            continue;
        }
        // One device stands for the whole flow: with streams on "a" and then "b", both go back to
        // "a" at the end.
        if (!record.previous) {
            record.previous = s->device;
        }
        // Must come before the move, which would overwrite the entry to be remembered.
        remember_entry(*s, target, process);
        if (!server_->move(flow, s->index, target)) {
            // Leave the flow as it was; the next tick tries again.
            for (const RouteStream* back : moved) {
                (void)server_->move(flow, back->index, back->device);
            }
            return false;
        }
        moved.push_back(s);
    }
    // Marked only once every move has worked; after a failure they stay unmarked for the next try.
    for (const RouteStream* s : mine) {
        process.handled.insert({flow, s->index});
    }
    process.records.push_back(std::move(record));
    return true;
}

// True means the record changed and the state file needs saving, not that the stream was moved: a
// second stream moved under the same record returns false.
bool AppRouter::route_stream(Process& process, const RouteStream& stream) {
    if (process.handled.contains({stream.flow, stream.index})) {
        return false;
    }
    auto record = std::find_if(process.records.begin(), process.records.end(),
                               [&](const RouteRecord& r) { return r.flow == stream.flow; });
    if (record == process.records.end()) {
        return false;
    }
    bool changed = false;
    if (!equal_ignoring_ascii_case(stream.device, record->routed)) {
        remember_entry(stream, record->routed, process);
        // The stream is left out of handled, so a later tick tries it again.
        if (!server_->move(stream.flow, stream.index, record->routed)) {
            return false;
        }
        // The first device seen for a flow that had no stream when its process was routed.
        if (!record->previous) {
            // A stream not yet on any device (PipeWire links new streams a moment after they appear) was
            // headed for the default one.
            record->previous = stream.device;
            if (stream.device.empty()) {
                // If the default is unknown too, an empty string is stored; it still counts as a
                // value, so later streams do not replace it.
                record->previous = server_->default_device(stream.flow).value_or("");
            }
            changed = true;
        }
    }
    process.handled.insert({stream.flow, stream.index});
    return changed;
}

// Keeps the first sight of each key only. A second reading could find the cable already in the
// entry and take our own routing for the user's setting.
void AppRouter::remember_entry(const RouteStream& stream, const std::string& routed, const Process& process) {
    if (stream.restore_key.empty() || remembered_.contains(stream.restore_key) ||
        !server_->has_restore_database()) {
        return;
    }
    if (!entries_) {
        auto read = server_->restore_entries();
        if (!read) {
            // Nothing is remembered for this stream, but the caller still moves it.
            return;
        }
        entries_ = std::move(*read);
    }
    Remembered r;
    r.routed = routed;
    r.executable = process.executable;
    r.pid = stream.pid;
    // No match leaves before empty, which later means the entry is to be deleted rather than
    // rewritten.
    for (const auto& e : *entries_) {
        if (e.name == stream.restore_key) {
            r.before = e;
        }
    }
    remembered_.emplace(stream.restore_key, std::move(r));
    // On disk before the caller moves the stream, so a crash between the two still leaves the old
    // value to go back to.
    save_memory();
}

void AppRouter::save_memory() const {
    std::string text;
    for (const auto& [key, r] : remembered_) {
        // An absent entry and one with an empty device both give an empty field; the flag written
        // before it tells them apart.
        const std::string device = r.before ? r.before->device : "";
        const auto clean = [](const std::string& f) {
            return f.find_first_of("\t\n\r") == std::string::npos;
        };
        // A tab or line break inside a value would split the line wrongly when read back. Such an
        // entry is left out of the file but stays in the map, so a normal end still restores it.
        if (clean(key) && clean(r.routed) && clean(device)) {
            text += key + '\t' + r.routed + '\t' + (r.before ? "1" : "0") + '\t' + device + '\n';
        }
    }
    (void)files::write_atomic(memory_path(state_path_), text);
}

// Failures are not reported: they give an empty list and leave the streams to the next route_tick.
// Otherwise the result holds the processes newly entered in the table.
std::vector<RoutedProcess> AppRouter::route_new_streams(std::span<const StreamEvent> events,
                                                        std::span<const std::string> names,
                                                        const RouteTargets& targets) {
    if (events.empty()) {
        return {};
    }
    entries_.reset();
    const auto streams = server_->streams();
    if (!streams) {
        return {};
    }
    bool changed = false;
    bool tick = false;
    for (const auto& event : events) {
        // An event gives only flow and index; owner and device come from one fresh listing shared
        // by the whole batch.
        const auto found = std::find_if(streams->begin(), streams->end(), [&](const RouteStream& s) {
            return s.flow == event.flow && s.index == event.index;
        });
        if (found == streams->end()) {
            continue;  // already gone
        }
        const RouteStream& s = *found;
        if (s.module_owned || s.pid == 0 || s.pid == own_pid_) {
            continue;
        }
        auto it = table_.find(s.pid);
        if (it != table_.end() && belongs_to(s, s.pid, it->second.executable)) {
            // The call stands first on purpose: with changed in front, the short circuit would
            // skip routing after the first change.
            changed = route_stream(it->second, s) || changed;
        } else if (names_binary(names, s.binary)) {
            // A wanted program not yet in the table needs a full pass; one pass after the loop
            // serves however many such events came.
            tick = true;
        }
    }
    if (changed) {
        save_state();
    }
    if (tick) {
        if (auto added = route_tick(names, targets)) {
            return std::move(*added);
        }
    }
    return {};
}

// The previous device if the server still lists it under exactly that name, otherwise the current
// default; an error only when the server cannot answer.
std::expected<std::string, AudioError> AppRouter::destination(const RouteRecord& record) {
    if (record.previous) {
        const auto devices = server_->devices(record.flow);
        if (!devices) {
            return std::unexpected(route_error("ler", devices.error()));
        }
        if (std::find(devices->begin(), devices->end(), *record.previous) != devices->end()) {
            return *record.previous;
        }
    }
    auto fallback = server_->default_device(record.flow);
    if (!fallback) {
        return std::unexpected(route_error("ler", fallback.error()));
    }
    return *fallback;
}

// Goes on past failures and returns them as text, so an empty list means none was recorded. The
// order counts: read the entries, move the streams, watch them, and only then write the entries
// back.
std::vector<std::string> AppRouter::restore_all() {
    std::vector<std::string> failures;
    // Which memory entries still hold our routing must be seen before the streams move back: moving a
    // stream rewrites its entry.
    std::vector<std::pair<std::string, const Remembered*>> put_back;
    if (!remembered_.empty() && server_->has_restore_database()) {
        const auto entries = server_->restore_entries();
        for (const auto& [key, r] : remembered_) {
            if (!entries) {
                failures.push_back(failure_text(r.executable, r.pid, route_error("ler", entries.error())));
                continue;
            }
            const auto now = std::find_if(entries->begin(), entries->end(),
                                          [&](const RestoreEntry& e) { return e.name == key; });
            // An entry the user has changed since is left as the user set it.
            if (now != entries->end() && equal_ignoring_ascii_case(now->device, r.routed)) {
                // Points into remembered_, which must not change until put_back has been worked
                // through.
                put_back.emplace_back(key, &r);
            }
        }
    }
    // Enough to recognise a stream in a later listing and to tell whether it is back on the cable
    // it was taken from.
    struct MovedBack {
        RouteFlow flow;
        std::uint32_t index;
        std::string to;
        std::string routed;
    };
    std::vector<MovedBack> moved_back;
    if (!table_.empty()) {
        const auto streams = server_->streams();
        for (const auto& [pid, process] : table_) {
            if (!streams) {
                failures.push_back(
                    failure_text(process.executable, pid, route_error("ler", streams.error())));
                continue;
            }
            for (const auto& record : process.records) {
                std::optional<std::string> to;
                for (const auto& s : *streams) {
                    if (s.flow != record.flow || !belongs_to(s, pid, process.executable) ||
                        !equal_ignoring_ascii_case(s.device, record.routed)) {
                        continue;
                    }
                    // Resolved once per record, and only if a stream is still on the cable. A
                    // failure ends this record alone; the process's other flow is still tried.
                    if (!to) {
                        auto found = destination(record);
                        if (!found) {
                            failures.push_back(failure_text(process.executable, pid, found.error()));
                            break;
                        }
                        to = *found;
                    }
                    if (auto moved = server_->move(s.flow, s.index, *to); !moved) {
                        failures.push_back(
                            failure_text(process.executable, pid, route_error("definir", moved.error())));
                    } else {
                        moved_back.push_back({s.flow, s.index, *to, record.routed});
                    }
                }
            }
        }
    }
    // PipeWire's session manager may still put a stream back on the target it remembered from our own move
    // when the stream opened: watch them for a while and move back any that returned to its cable.
    const auto step = std::max(settle_ / 4, std::chrono::milliseconds(1));
    // With a settle time of 2000 ms the step is 500 ms and there are four checks, at 500, 1000,
    // 1500 and 2000. A settle time of zero gives none, and with nothing moved back there is no
    // wait at all.
    for (auto watched = step; !moved_back.empty() && watched <= settle_; watched += step) {
        std::this_thread::sleep_for(step);
        const auto now = server_->streams();
        if (!now) {
            break;
        }
        for (const auto& m : moved_back) {
            // Only a return to the cable counts; a stream the user has sent to some other device
            // meanwhile is left there.
            const bool returned = std::any_of(now->begin(), now->end(), [&](const RouteStream& s) {
                return s.flow == m.flow && s.index == m.index &&
                       equal_ignoring_ascii_case(s.device, m.routed);
            });
            if (returned) {
                (void)server_->move(m.flow, m.index, m.to);
            }
        }
    }
    // Last, because the moves above rewrite these entries. The whole earlier entry is written back
    // here, not just its device as after a crash.
    for (const auto& [key, r] : put_back) {
        auto done = r->before ? server_->write_restore_entry(*r->before) : server_->delete_restore_entry(key);
        if (!done) {
            failures.push_back(failure_text(r->executable, r->pid, route_error("definir", done.error())));
        }
    }
    // Cleared even after failures, so a second call, such as the destructor's, finds nothing to
    // do.
    table_.clear();
    remembered_.clear();
    remove_state_file(state_path_);
    remove_state_file(memory_path(state_path_));
    return failures;
}

std::vector<RouteRecord> AppRouter::records() const {
    std::vector<RouteRecord> all;
    for (const auto& [pid, process] : table_) {
        all.insert(all.end(), process.records.begin(), process.records.end());
    }
    return all;
}

// Writes the full set of records each time, so the file always replaces the one before and needs
// no merging.
void AppRouter::save_state() const {
    const auto all = records();
    // A state file that cannot be written only costs the undo after a crash.
    (void)files::write_atomic(state_path_, format_route_state(all));
}

}  // namespace vesk::audio
