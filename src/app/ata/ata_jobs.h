#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/ata/ata_generator.h"
#include "common/mutex.h"

namespace vesk::app {

// The newest transcript in `folder`: of the entries named "*.md" whose stem does not end in "-ata" (the
// minutes), the last in name order, which with stamped names is the most recent.
std::expected<std::filesystem::path, std::string> latest_transcript(const std::filesystem::path& folder);

// The tray's minutes job from start to end: the newest transcript of `folder`, the key, the minutes.
// `api_key` is GEMINI_API_KEY as the environment has it.
std::expected<std::filesystem::path, std::string> minutes_for_latest_transcript(
    const std::filesystem::path& folder, const std::optional<std::string>& api_key,
    const AtaOptions& options);

// The run's minutes jobs: each runs on its own thread and hands its one result to `done`. Nothing stops two
// from running at once. Going away cancels the jobs still running (their requests and pauses end) and
// waits for them.
class AtaJobs {
  public:
    using Done = std::function<void(std::expected<std::filesystem::path, std::string>)>;

    explicit AtaJobs(Done done, std::function<AtaOptions()> options = AtaOptions::from_environment);
    ~AtaJobs();
    AtaJobs(const AtaJobs&) = delete;
    AtaJobs& operator=(const AtaJobs&) = delete;

    void start(std::filesystem::path folder, std::optional<std::string> api_key);

  private:
    Done done_;
    std::function<AtaOptions()> options_;
    std::atomic<bool> cancel_{false};
    Mutex mutex_;
    std::vector<std::jthread> threads_ VESK_GUARDED_BY(mutex_);
};

}  // namespace vesk::app
