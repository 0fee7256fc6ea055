/*
 * Brings audio towards a target level frame by frame and bends peaks to stay below full scale. Two
 * gains carry over between frames: the smoothed one follows the target, and the applied one is
 * where the last frame's ramp ended. Frames of one stream must therefore pass through the same
 * object in order.
 */
#include "pipeline/automatic_gain.h"

#include <algorithm>
#include <cmath>

#include "audio/audio_format.h"

namespace vesk::pipeline {

namespace {
constexpr float kLimitKnee = 0.9f;
constexpr float kTargetRms = 0.1f;
constexpr float kActiveRms = 0.003f;
constexpr float kMinGain = 0.5f;
const float kBelowOne = std::nextafter(1.0f, 0.0f);
}  // namespace

float soft_limit(float y) {
    const float a = std::fabs(y);
    // Negated because any comparison with NaN is false, which sends NaN down this branch.
    if (!(a > kLimitKnee)) {
        return y;  // also NaN
    }
    // tanh saturates to exactly 1 in float far above the knee; stay strictly below full scale.
    const float bent = std::min(kLimitKnee + 0.1f * std::tanh((a - kLimitKnee) / 0.1f), kBelowOne);
    return std::copysign(bent, y);
}

AutomaticGain::AutomaticGain(float max_gain_db)
    : max_(std::pow(10.0f, std::max(max_gain_db, 0.0f) / 20.0f)) {}

void AutomaticGain::process(std::span<float> frame) {
    if (frame.empty()) {
        return;
    }
    const float r = audio::rms(frame);
    float g = 0.0f;
    if (r > kActiveRms) {
        // From a smoothed gain of 1, an RMS of 0.05 aims at 2 and moves to 1.02, while an RMS of
        // 0.2 aims at 0.5 and drops to 0.85.
        const float target = std::clamp(kTargetRms / r, kMinGain, std::max(max_, kMinGain));
        const float k = smoothed_ > target ? 0.3f : 0.02f;
        smoothed_ += (target - smoothed_) * k;
        g = smoothed_;
    } else {
        // A quiet frame leaves `smoothed_` alone, so the learned gain is there when sound returns.
        // The applied gain moves a tenth of the way to a resting value: 2 for a smoothed 8, 1 for
        // 3, and 0.6 for 0.6.
        const float rest = std::min(smoothed_, std::max(0.25f * smoothed_, 1.0f));
        g = applied_ + (rest - applied_) * 0.1f;
    }
    const float step = (g - applied_) / static_cast<float>(frame.size());
    // Counting from i + 1 makes the last sample get exactly the new gain, where the next frame
    // starts.
    for (std::size_t i = 0; i < frame.size(); ++i) {
        const float gain = applied_ + static_cast<float>(i + 1) * step;
        frame[i] = soft_limit(frame[i] * gain);
    }
    applied_ = g;
}

}  // namespace vesk::pipeline
