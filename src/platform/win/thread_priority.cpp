#include "platform/thread_priority.h"

#include <windows.h>

namespace vesk::platform {

// Windows has no RealtimeKit and no nice levels: a thread asks for its priority within the process's class.
// "Time critical" plays the role of real-time and "highest" that of a raised nice level. The audio streams
// add MMCSS on top of this where they run.
PriorityGrant raise_this_thread(const PriorityRequest& request) {
    const HANDLE self = ::GetCurrentThread();
    const int before = ::GetThreadPriority(self);
    if (request.direct && request.realtime_priority > 0 && before < THREAD_PRIORITY_TIME_CRITICAL &&
        ::SetThreadPriority(self, THREAD_PRIORITY_TIME_CRITICAL) != 0) {
        return {PriorityGrant::Kind::Realtime, THREAD_PRIORITY_TIME_CRITICAL, PriorityGrant::Route::Direct};
    }
    if (before >= THREAD_PRIORITY_TIME_CRITICAL) {
        return {PriorityGrant::Kind::Realtime, before, PriorityGrant::Route::None};
    }
    // Never lowers it: only a step up counts.
    if (request.direct && before < THREAD_PRIORITY_HIGHEST &&
        ::SetThreadPriority(self, THREAD_PRIORITY_HIGHEST) != 0) {
        return {PriorityGrant::Kind::Nice, THREAD_PRIORITY_HIGHEST, PriorityGrant::Route::Direct};
    }
    return {};
}

}  // namespace vesk::platform
