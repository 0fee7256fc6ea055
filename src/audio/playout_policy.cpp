/*
 * Builds the two playout presets, one for translated speech and one for low-latency pass-through.
 */
#include "audio/playout_policy.h"

#include "audio/stream_options.h"

namespace vesk::audio {

using std::chrono::microseconds;

PlayoutPolicy PlayoutPolicy::translating() {
    PlayoutPolicy p;
    p.prebuffer = env_ms_override("VESK_SPEECH_PREBUFFER_MS").value_or(microseconds(60'000));
    return p;
}

// A pause limit of 0 also turns off the lead-in skip in Playout, so leading silence plays as it
// came.
PlayoutPolicy PlayoutPolicy::pass_through() {
    return PlayoutPolicy{.prebuffer = microseconds(30'000),
                         .max_queue = microseconds(150'000),
                         .start_wait = microseconds(20'000),
                         .fade = microseconds(2'000),
                         .pause_limit = microseconds(0)};
}

}  // namespace vesk::audio
