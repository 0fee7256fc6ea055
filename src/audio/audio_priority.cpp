/*
 * Raises the priority of audio and engine threads and logs the outcome for audio threads once per
 * log. The shared Announcer holds the log and the "already told" flag under one mutex, as threads
 * may start together.
 */
#include "audio/audio_priority.h"

#include "audio/stream_options.h"
#include "common/mutex.h"

namespace vesk::audio {
namespace {

struct Announcer {
    Mutex mutex;
    AppLogPtr log VESK_GUARDED_BY(mutex);
    bool announced VESK_GUARDED_BY(mutex) = false;

    void announce(const std::string& text) {
        const MutexLock lock(mutex);
        // Without a log the flag stays false, so the first thread after set_priority_log() is
        // still announced.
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

platform::PriorityGrant raise_audio_thread() {
    if (!realtime_priority_enabled()) {
        announcer().announce("prioridade do áudio: normal; tempo real desligado por VESK_MMCSS");
        return {};
    }
    const auto grant = platform::raise_this_thread();
    announcer().announce(platform::describe(grant));
    return grant;
}

void raise_engine_thread() {
    if (!realtime_priority_enabled()) {
        return;
    }
    platform::PriorityRequest request;
    request.realtime_priority = 0;
    (void)platform::raise_this_thread(request);
}

void set_priority_log(AppLogPtr log) {
    Announcer& a = announcer();
    // Log and flag change under one lock, so no thread pairs the new log with the old flag.
    const MutexLock lock(a.mutex);
    a.log = std::move(log);
    a.announced = false;
}

}  // namespace vesk::audio
