/*
 * Runs each background request on a thread of its own and hands the outcome to the post callback
 * as an event. The callback is called on those threads, so it must accept calls from several at
 * once. One stop flag is shared by the requests, and the destructor raises it before joining.
 * Finished threads stay in the list until then.
 */
#include "app/jobs/background_jobs.h"

namespace vesk::app {

BackgroundJobs::BackgroundJobs(Post post, JobSettings settings)
    : post_(std::move(post)), settings_(std::move(settings)) {
    // The requests keep a pointer to this object's own flag, so the object must stay at one
    // address; its copy operations are deleted, which also rules out moves.
    settings_.update.cancel = &stop_;
    settings_.login.cancel = &stop_;
}

BackgroundJobs::~BackgroundJobs() {
    // The flag must be raised before the joins, or the destructor would wait for the running
    // requests to end by themselves.
    stop_ = true;
    std::vector<std::thread> threads;
    {
        MutexLock lock(threads_mutex_);
        // The list is taken out under the lock and joined without it, so a job thread that needs
        // the lock cannot block the joins.
        threads.swap(threads_);
    }
    for (auto& t : threads) {
        t.join();
    }
}

void BackgroundJobs::start(std::function<void()> job) {
    MutexLock lock(threads_mutex_);
    threads_.emplace_back(std::move(job));
}

void BackgroundJobs::check_for_update() {
    start([this] {
        // The base is looked up on the job's thread, and its failure is posted as the result, so
        // the requester still gets an answer.
        auto base = settings_.base();
        if (!base) {
            post_(UpdateCheckEvent{std::unexpected(std::move(base.error()))});
            return;
        }
        // The app:: prefix is required: inside the class, the plain name would find the member
        // function instead of the free one.
        post_(UpdateCheckEvent{app::check_for_update(*base, settings_.update)});
    });
}

void BackgroundJobs::download_update(std::string url, std::string sha256, std::string version) {
    start([this, url = std::move(url), sha256 = std::move(sha256), version = std::move(version)] {
        auto result = run_update_download(
            url, sha256, version, [this](float percent) { post_(UpdateProgressEvent{percent}); },
            settings_.updates_folder, settings_.update);
        post_(UpdateDownloadEvent{std::move(result)});
    });
}

void BackgroundJobs::login() {
    start([this] {
        auto base = settings_.base();
        if (!base) {
            post_(AccountEvent{std::unexpected(std::move(base.error()))});
            return;
        }
        post_(AccountEvent{app::login(*base, settings_.login)});
    });
}

bool BackgroundJobs::refresh_session_if_due() {
    // The stored session is read on the caller's thread, so the return value is known at once. No
    // readable session means false, the same as one that is still fresh.
    const auto session = settings_.session_file.load();
    if (!session || !session_needs_refresh(*session, unix_now())) {
        return false;
    }
    start([this, refresh_token = session->refresh_token] {
        auto base = settings_.base();
        if (!base) {
            post_(AccountEvent{std::unexpected(std::move(base.error()))});
            return;
        }
        post_(AccountEvent{refresh_session(*base, refresh_token, settings_.login.request_timeout, &stop_)});
    });
    return true;
}

}  // namespace vesk::app
