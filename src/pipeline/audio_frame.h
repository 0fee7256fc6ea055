#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <vector>

#include "audio/audio_format.h"

namespace vesk::pipeline {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// 20 ms at 48 kHz: the unit the processing thread works in and hands to the engine.
inline constexpr std::size_t kFrameSamples = 960;
inline constexpr std::chrono::milliseconds kFrameDuration{20};

// A frame handed to the engine or kept in a queue; its ownership moves with it.
using Frame = std::vector<float>;

// Above this root mean square a frame or chunk counts as voiced.
inline constexpr float kVoicedRms = 0.0056f;

inline bool is_voiced(std::span<const float> samples) {
    return audio::rms(samples) > kVoicedRms;
}

// Audio length of a number of 48 kHz samples.
inline std::chrono::microseconds samples_duration(std::size_t samples) {
    return std::chrono::microseconds(static_cast<std::int64_t>(samples) * 1'000'000 /
                                     static_cast<std::int64_t>(audio::kSampleRateHz));
}

}  // namespace vesk::pipeline
