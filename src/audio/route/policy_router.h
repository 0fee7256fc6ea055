#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/audio_error.h"
#include "audio/route/audio_policy.h"
#include "audio/route/route_record.h"
#include "audio/route/router.h"
#include "audio/route_targets.h"

namespace vesk::audio {

// Routes chosen call programs on Windows by giving each running process of theirs a preferred device per
// flow (the cables) while the program runs, and putting the preference it had back afterwards; on the
// routing thread only. Every newly routed process rewrites the state file, so that a run that does not end
// can be undone by the next one.
class PolicyRouter final : public Router {
  public:
    PolicyRouter(std::filesystem::path state_path, std::unique_ptr<AudioPolicy> policy);
    // Restores whatever is still routed, discarding the failures.
    ~PolicyRouter() override;
    PolicyRouter(const PolicyRouter&) = delete;
    PolicyRouter& operator=(const PolicyRouter&) = delete;

    // Puts back the preferences of the state file that still name the device they were routed to (a
    // preference changed since is left alone) for the processes of those programs that run now, and deletes
    // the file. Records of programs that are not running are dropped with it.
    std::expected<std::size_t, AudioError> undo_leftovers() override;

    // Routes the speaker, then the microphone, of every named process not handled yet. A flow whose read or
    // set fails is skipped; a process with no flow routed is tried again at the next tick.
    std::expected<std::vector<RoutedProcess>, AudioError> route_tick(std::span<const std::string> names,
                                                                     const RouteTargets& targets) override;

    // Sets every routed flow back to its previous preference (or none), whatever it is now, forgets the
    // processes and deletes the state file.
    std::vector<std::string> restore_all() override;

    // Every record of every routed process, in the table's order.
    std::vector<RouteRecord> records() const;

  private:
    // The preferred device id (multimedia role); none when the process has no preference.
    std::expected<std::optional<std::string>, AudioError> read_preference(std::uint32_t pid, RouteFlow flow);
    // Sets both roles, multimedia first.
    std::expected<void, AudioError> set_preference(std::uint32_t pid, RouteFlow flow,
                                                   const std::optional<std::string>& device_id);
    std::expected<std::vector<RunningProcess>, AudioError> processes(std::span<const std::string> names);
    void save_state() const;

    std::filesystem::path state_path_;
    std::unique_ptr<AudioPolicy> policy_;
    std::map<std::uint32_t, std::vector<RouteRecord>> table_;
};

}  // namespace vesk::audio
