#pragma once

#include <chrono>
#include <cmath>
#include <cstddef>
#include <span>

#include "common/audio_constants.h"

namespace vesk::audio {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

inline constexpr std::size_t kCaptureRingSamples = 96'000;     // 2 s
inline constexpr std::size_t kPlaybackRingSamples = 96'000;    // 2 s
inline constexpr std::size_t kPlayoutQueueSamples = 192'000;   // 4 s
inline constexpr std::size_t kTapRingSamples = kSampleRateHz;  // 1 s
inline constexpr std::size_t kCueRingSamples = kSampleRateHz;  // 1 s, longer than any cue
inline constexpr std::size_t kReadBacklogSamples =
    kSampleRateHz;  // a reader more than 1 s behind loses the excess

// A duration as a whole number of samples at 48 kHz, rounded.
template <class Rep, class Period>
std::size_t to_samples(std::chrono::duration<Rep, Period> d) {
    const double seconds = std::chrono::duration<double>(d).count();
    return seconds <= 0.0
               ? 0
               : static_cast<std::size_t>(std::llround(seconds * static_cast<double>(kSampleRateHz)));
}

// The sum of the squares, in double precision.
inline double energy(std::span<const float> samples) {
    double sum = 0.0;
    for (const float s : samples) {
        sum += static_cast<double>(s) * static_cast<double>(s);
    }
    return sum;
}

inline float rms(std::span<const float> samples) {
    if (samples.empty()) {
        return 0.0f;
    }
    return static_cast<float>(std::sqrt(energy(samples) / static_cast<double>(samples.size())));
}

}  // namespace vesk::audio
