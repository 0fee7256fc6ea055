#pragma once

#include <chrono>

namespace vesk::audio {

// How a playback stream smooths bursty arrivals (see Playout).
struct PlayoutPolicy {
    std::chrono::microseconds prebuffer{60'000};     // queued audio needed before playback starts
    std::chrono::microseconds max_queue{3'000'000};  // above this the oldest audio is trimmed
    std::chrono::microseconds start_wait{40'000};    // start anyway when nothing arrived for this long
    std::chrono::microseconds fade{3'000};  // fade-in at start and after a trim, fade-out at underrun
    std::chrono::microseconds pause_limit{600'000};  // silence-shortening threshold; 0 = off

    // For translated speech; the prebuffer honours VESK_SPEECH_PREBUFFER_MS.
    static PlayoutPolicy translating();
    // For the user's own voice passing through: low latency, no pause shortening.
    static PlayoutPolicy pass_through();

    bool operator==(const PlayoutPolicy&) const = default;
};

}  // namespace vesk::audio
