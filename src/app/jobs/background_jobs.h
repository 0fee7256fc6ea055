#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/auth/account_auth.h"
#include "app/auth/account_base.h"
#include "app/jobs/job_events.h"
#include "app/update/update.h"
#include "common/mutex.h"

namespace vesk::app {

// Settings for the jobs; tests shorten the timeouts and give their own browser and folders.
struct JobSettings {
    LoginSettings login = default_login_settings();
    UpdateSettings update;
    SessionFile session_file = SessionFile::for_user();
    // The account service's base URL (FALANDRO_ACCOUNT_BASE or the built-in one).
    std::function<std::expected<std::string, std::string>()> base = account_base;
    // Where downloads go; the updates folder when not given.
    std::optional<std::filesystem::path> updates_folder;
};

// The run's background jobs (update check and download, login, session refresh): one thread per request,
// each handing its result to `post` as one event. Going away stops the jobs still running (their requests
// are cancelled) and waits for their threads, so nothing runs after the run has ended.
class BackgroundJobs {
  public:
    using Post = std::function<void(JobEvent)>;

    explicit BackgroundJobs(Post post, JobSettings settings = {});
    ~BackgroundJobs();
    BackgroundJobs(const BackgroundJobs&) = delete;
    BackgroundJobs& operator=(const BackgroundJobs&) = delete;

    void check_for_update();
    void download_update(std::string url, std::string sha256, std::string version);
    void login();
    // The start of a run: a stored session with less than a minute left is refreshed in the background;
    // otherwise nothing is sent. Returns whether a refresh started.
    bool refresh_session_if_due();

  private:
    void start(std::function<void()> job);

    Post post_;
    JobSettings settings_;
    std::atomic<bool> stop_{false};
    Mutex threads_mutex_;
    std::vector<std::thread> threads_ VESK_GUARDED_BY(threads_mutex_);
};

}  // namespace vesk::app
