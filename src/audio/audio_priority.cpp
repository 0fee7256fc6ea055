/*
 * Boosts audio and engine threads unless real-time priority is turned off, and logs the audio
 * outcome through one mutex-guarded announcer shared by all callers.
 */
#include "audio/audio_priority.h"

#include "audio/stream_options.h"
#include "audio/thread_boost.h"
#include "common/mutex.h"

namespace vesk::audio {
namespace {

struct Announcer {
    Mutex mutex;
    AppLogPtr log VESK_GUARDED_BY(mutex);
    bool announced VESK_GUARDED_BY(mutex) = false;

    void announce(const std::string& text) {
        const MutexLock lock(mutex);
        // Without a log the flag stays false, so a later call can still announce.
        if (log && !announced) {
            announced = true;
            log->line(text);
        }
    }
};

Announcer& announcer() {
    static Announcer a;
    return a;
}

}  // namespace

void raise_audio_thread() {
    if (!realtime_priority_enabled()) {
        announcer().announce("prioridade do áudio: normal; tempo real desligado por VESK_MMCSS");
        return;
    }
    // The boost runs on each call, even when its text is no longer logged.
    announcer().announce(detail::boost_audio_thread());
}

void raise_engine_thread() {
    if (!realtime_priority_enabled()) {
        return;
    }
    detail::boost_engine_thread();
}

void set_priority_log(AppLogPtr log) {
    Announcer& a = announcer();
    const MutexLock lock(a.mutex);
    a.log = std::move(log);
    // Lets the new log receive its own line.
    a.announced = false;
}

}  // namespace vesk::audio
