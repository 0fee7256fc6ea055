/*
 * Builds frames of kFrameSamples samples with a known level, either a sine or a flat value, for
 * tests that need predictable audio.
 */
#pragma once

#include <cmath>
#include <numbers>
#include <vector>

#include "pipeline/audio_frame.h"

namespace vesk::pipeline::test {

// A 960-sample sine frame whose root mean square is `rms`.
inline Frame tone_frame(float rms, double hz = 300.0, std::size_t offset = 0) {
    Frame f(kFrameSamples);
    const double amplitude = static_cast<double>(rms) * std::numbers::sqrt2;
    for (std::size_t i = 0; i < f.size(); ++i) {
        // Passing the samples already produced as `offset` keeps the phase continuous across
        // frames: 0, then 960, then 1920.
        f[i] = static_cast<float>(
            amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i + offset) / 48'000.0));
    }
    return f;
}

inline Frame constant_frame(float value) {
    return Frame(kFrameSamples, value);
}

}  // namespace vesk::pipeline::test
