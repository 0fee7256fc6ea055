#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// Figures every module must agree on: the one stream format inside the program and its working units.
namespace vesk {

// Every stream, frame and engine chunk inside the program is mono float at this rate; engines convert to
// their service's rate themselves.
inline constexpr std::uint32_t kSampleRateHz = 48'000;

// 20 ms: the unit the processing thread works in and hands to the engine.
inline constexpr std::size_t kFrameSamples = 960;
inline constexpr std::chrono::milliseconds kFrameDuration{20};

// 10 ms: the device wake-up period and the block of the echo canceller, the voice estimator and the
// playout's pause removal.
inline constexpr std::size_t kBlockSamples = 480;

// Above this root mean square a frame or chunk counts as voiced (about -45 dBFS).
inline constexpr float kVoicedRms = 0.0056f;

// The device plays what is queued after roughly this much more.
inline constexpr std::chrono::milliseconds kOutputLatency{40};

static_assert(kFrameSamples * 1000 == kSampleRateHz * static_cast<std::size_t>(kFrameDuration.count()));
static_assert(kBlockSamples * 2 == kFrameSamples);

}  // namespace vesk
