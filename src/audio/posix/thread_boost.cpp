/*
 * Raises the calling thread's priority and returns the outcome as text for audio threads only.
 */
#include "audio/thread_boost.h"

#include "platform/thread_priority.h"

namespace vesk::audio::detail {

std::string boost_audio_thread() {
    return platform::describe(platform::raise_this_thread());
}

void boost_engine_thread() {
    platform::PriorityRequest request;
    // Zero keeps engine threads out of real-time; the other fields keep their defaults.
    request.realtime_priority = 0;
    (void)platform::raise_this_thread(request);
}

}  // namespace vesk::audio::detail
