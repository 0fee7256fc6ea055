#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/route/route_record.h"

namespace vesk::audio {

// The two roles a Windows application's preferred device is kept for (the values of ERole).
enum class AudioRole : std::uint8_t { Console = 0, Multimedia = 1 };

struct RunningProcess {
    std::string executable;  // the executable's file name, e.g. "Discord.exe"
    std::uint32_t pid = 0;

    bool operator==(const RunningProcess&) const = default;
};

// The few Windows calls per-application routing needs: a process's persisted default endpoint per flow and
// role, and the running processes. Errors are the system's own texts; the router says which step failed.
// The real one sits on the audio policy configuration factory and a process snapshot, tests use a fake.
class AudioPolicy {
  public:
    virtual ~AudioPolicy() = default;

    // The device interface path the process prefers for the flow and role; empty when it has none.
    virtual std::expected<std::string, std::string> persisted_default(std::uint32_t pid, RouteFlow flow,
                                                                      AudioRole role) = 0;
    // Sets the preference to the device interface path, or removes it when there is none.
    virtual std::expected<void, std::string> set_persisted_default(
        std::uint32_t pid, RouteFlow flow, AudioRole role, const std::optional<std::string>& path) = 0;
    virtual std::expected<std::vector<RunningProcess>, std::string> processes() = 0;
};

// The device interface path the policy takes for an endpoint id:
// \\?\SWD#MMDEVAPI#<id>#{<render or capture interface class>}.
std::string device_interface_path(RouteFlow flow, std::string_view device_id);

// The endpoint id inside a device interface path; a text without the prefix or the class keeps what it has.
std::string device_id_from_path(std::string_view path);

// The running processes whose executable is one of the names (trimmed), ignoring ASCII letter case.
std::vector<RunningProcess> processes_named(const std::vector<RunningProcess>& all,
                                            std::span<const std::string> names);

}  // namespace vesk::audio
