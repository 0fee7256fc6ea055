#include "audio/stream_runner.h"

#include <thread>

#include "audio/audio_priority.h"
#include "audio/platform_words.h"
#include "audio/stream_base.h"
#include "common/mutex.h"
#include "platform/thread_name.h"

namespace vesk::audio {

struct StreamRunner::State {
    std::shared_ptr<StreamShared> shared;
    std::unique_ptr<SessionSource> source;
    DeviceInfo device;
    RunnerSettings settings;

    Mutex mutex;
    ConditionVariable changed;
    std::optional<std::expected<void, AudioError>> first_result VESK_GUARDED_BY(mutex);
    bool thread_ended VESK_GUARDED_BY(mutex) = false;
    std::thread thread;

    // Keeps the first outcome only. opened() calls this again at each reopen, and those calls
    // change nothing.
    void send_first(std::expected<void, AudioError> result) VESK_EXCLUDES(mutex) {
        const MutexLock lock(mutex);
        if (!first_result) {
            first_result = std::move(result);
            changed.notify_all();
        }
    }
    bool first_sent() VESK_EXCLUDES(mutex) {
        const MutexLock lock(mutex);
        return first_result.has_value();
    }
    // Ends early when the stream stops (the drop notifies `changed`).
    void back_off(std::chrono::milliseconds delay) VESK_EXCLUDES(mutex) {
        TimeSource& clock = *settings.clock;
        const auto until = clock.now() + delay;
        MutexLock lock(mutex);
        clock.wait_until(lock, changed, until, [&] { return shared->stop.load(); });
    }
    // Answered: the first session opened or failed, or the thread ended without a word.
    bool answered() const VESK_REQUIRES(mutex) { return first_result || thread_ended; }
    void run() VESK_EXCLUDES(mutex);
};

void StreamRunner::State::run() {
    platform::name_this_thread("vesk-audio");
    if (settings.realtime_priority) {
        raise_audio_thread();  // refused is fine: the stream works, with more risk of glitches
    }
    unsigned attempt = 0;
    for (;;) {
        shared->set_device_name(device.name);
        bool opened = false;
        auto result = source->run_session(device, [&] {
            opened = true;
            send_first({});
        });
        if (shared->stop.load()) {
            break;
        }
        if (!first_sent()) {
            send_first(result ? std::expected<void, AudioError>(std::unexpected(
                                    AudioError::backend("a sessão do dispositivo terminou sem abrir")))
                              : std::expected<void, AudioError>(std::unexpected(result.error())));
            shared->stop = true;
            break;
        }
        shared->set_last_error(result ? std::string() : result.error().display_text());
        if (opened) {
            shared->device_failures.fetch_add(1);
            attempt = 0;
        }
        back_off(reopen_delay(attempt));
        if (shared->stop.load()) {
            break;
        }
        if (auto found = source->re_resolve()) {
            device = std::move(*found);
        }
        ++attempt;
    }
    shared->closed = true;
    shared->wake();
    const MutexLock lock(mutex);
    thread_ended = true;
    changed.notify_all();
}

std::expected<std::unique_ptr<StreamRunner>, AudioError> StreamRunner::start(
    std::shared_ptr<StreamShared> shared, std::unique_ptr<SessionSource> source, DeviceInfo device,
    const RunnerSettings& settings) {
    auto state = std::make_shared<State>();
    state->shared = std::move(shared);
    state->source = std::move(source);
    state->device = std::move(device);
    state->settings = settings;
    // The thread owns a reference too: after a time-out it may still be inside the sound server's call.
    state->thread = std::thread([state] { state->run(); });

    TimeSource& clock = *settings.clock;
    MutexLock lock(state->mutex);
    const auto deadline = clock.now() + settings.open_timeout;
    // The loop repeats because a wake-up alone proves nothing; answered() decides, and it is asked
    // once more after the deadline.
    while (!state->answered()) {
        if (!clock.wait_until(lock, state->changed, deadline)) {
            break;
        }
    }
    if (!state->answered()) {
        // Makes the abandoned thread leave its loop once run_session() returns. It must be
        // detached, since destroying a joinable std::thread ends the program.
        state->shared->stop = true;
        lock.unlock();
        state->thread.detach();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(settings.open_timeout).count();
        return std::unexpected(AudioError::backend(std::string(platform_words::kAudioService) +
                                                   " não respondeu em " + std::to_string(seconds) +
                                                   " s ao abrir o dispositivo"));
    }
    if (!state->first_result) {
        // Released before the join: run() takes this mutex as its last step, so joining while
        // holding it would deadlock.
        lock.unlock();
        state->thread.join();
        return std::unexpected(AudioError::backend("a thread de áudio terminou sem abrir o dispositivo"));
    }
    if (!*state->first_result) {
        auto error = state->first_result->error();
        lock.unlock();
        state->thread.join();
        return std::unexpected(std::move(error));
    }
    lock.unlock();
    return std::unique_ptr<StreamRunner>(new StreamRunner(std::move(state)));
}

StreamRunner::~StreamRunner() {
    state_->shared->stop = true;
    {
        // stop is already set here. Taking the mutex before notifying means back_off() cannot miss
        // the wake-up between testing stop and going to sleep.
        const MutexLock lock(state_->mutex);
        state_->changed.notify_all();
    }
    if (state_->thread.joinable()) {
        state_->thread.join();
    }
}

}  // namespace vesk::audio
