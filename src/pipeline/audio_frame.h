#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <vector>

#include "audio/audio_format.h"
#include "common/audio_constants.h"

namespace vesk::pipeline {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// A frame handed to the engine or kept in a queue; its ownership moves with it.
using Frame = std::vector<float>;

inline bool is_voiced(std::span<const float> samples) {
    return audio::rms(samples) > kVoicedRms;
}

// Audio length of a number of 48 kHz samples.
inline std::chrono::microseconds samples_duration(std::size_t samples) {
    return std::chrono::microseconds(static_cast<std::int64_t>(samples) * 1'000'000 /
                                     static_cast<std::int64_t>(kSampleRateHz));
}

}  // namespace vesk::pipeline
