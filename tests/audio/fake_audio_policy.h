#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "audio/route/audio_policy.h"

namespace vesk::audio::test {

// Endpoint ids in the form Windows gives them.
inline const std::string kSpeakers = "{0.0.0.00000000}.{5b0a-speakers}";
inline const std::string kHeadset = "{0.0.0.00000000}.{7c1d-headset}";
inline const std::string kCableBInput = "{0.0.0.00000000}.{9e2f-cable-b-input}";
inline const std::string kMic = "{0.0.1.00000000}.{1a3b-mic}";
inline const std::string kCableAOutput = "{0.0.1.00000000}.{3c4d-cable-a-output}";

// What a fake audio policy holds: the processes and their preferences, as device interface paths per
// (process, flow, role). Shared, so a test can look and change it while a router owns the fake.
struct FakePolicyState {
    std::mutex mutex;  // the routing thread and the test both touch the state
    std::vector<RunningProcess> processes;
    std::map<std::tuple<std::uint32_t, RouteFlow, AudioRole>, std::string> paths;
    // Every set, in order: "<pid> <play|cap> <multimedia|console> <path, or null>".
    std::vector<std::string> sets;
    // Operations that fail with this text: "processes", "get", "set".
    std::map<std::string, std::string> failing;
    std::set<std::pair<std::uint32_t, RouteFlow>> failing_sets;  // only these (process, flow) pairs
    // Sets of the console role only that fail, for these (process, flow) pairs: the multimedia one goes through.
    std::set<std::pair<std::uint32_t, RouteFlow>> failing_console_sets;

    void prefer(std::uint32_t pid, RouteFlow flow, const std::string& device_id) {
        std::lock_guard lock(mutex);
        for (const AudioRole role : {AudioRole::Multimedia, AudioRole::Console}) {
            paths[{pid, flow, role}] = device_interface_path(flow, device_id);
        }
    }
    // The device id preferred for the role, none when the process has no preference.
    std::optional<std::string> preferred(std::uint32_t pid, RouteFlow flow,
                                         AudioRole role = AudioRole::Multimedia) {
        std::lock_guard lock(mutex);
        const auto found = paths.find({pid, flow, role});
        if (found == paths.end()) {
            return std::nullopt;
        }
        return device_id_from_path(found->second);
    }
    std::size_t set_count() {
        std::lock_guard lock(mutex);
        return sets.size();
    }
};

class FakeAudioPolicy final : public AudioPolicy {
  public:
    explicit FakeAudioPolicy(std::shared_ptr<FakePolicyState> state) : state_(std::move(state)) {}

    std::expected<std::string, std::string> persisted_default(std::uint32_t pid, RouteFlow flow,
                                                              AudioRole role) override {
        std::lock_guard lock(state_->mutex);
        if (const auto f = state_->failing.find("get"); f != state_->failing.end()) {
            return std::unexpected(f->second);
        }
        const auto found = state_->paths.find({pid, flow, role});
        return found == state_->paths.end() ? std::string() : found->second;
    }
    std::expected<void, std::string> set_persisted_default(std::uint32_t pid, RouteFlow flow, AudioRole role,
                                                           const std::optional<std::string>& path) override {
        std::lock_guard lock(state_->mutex);
        if (const auto f = state_->failing.find("set"); f != state_->failing.end()) {
            return std::unexpected(f->second);
        }
        if (state_->failing_sets.contains({pid, flow}) ||
            (role == AudioRole::Console && state_->failing_console_sets.contains({pid, flow}))) {
            return std::unexpected(std::string("Elemento não encontrado (0x80070490)"));
        }
        state_->sets.push_back(std::to_string(pid) + " " + std::string(flow_word(flow)) + " " +
                               (role == AudioRole::Multimedia ? "multimedia" : "console") + " " +
                               path.value_or("null"));
        if (path) {
            state_->paths[{pid, flow, role}] = *path;
        } else {
            state_->paths.erase({pid, flow, role});
        }
        return {};
    }
    std::expected<std::vector<RunningProcess>, std::string> processes() override {
        std::lock_guard lock(state_->mutex);
        if (const auto f = state_->failing.find("processes"); f != state_->failing.end()) {
            return std::unexpected(f->second);
        }
        return state_->processes;
    }

  private:
    std::shared_ptr<FakePolicyState> state_;
};

}  // namespace vesk::audio::test
