#pragma once

#include <span>

namespace vesk::pipeline {

// Soft limiter: above 0.9 in magnitude the sample is bent towards 1.0 without reaching it. NaN stays NaN.
float soft_limit(float y);

// The microphone's automatic gain: a smoothed gain that rises slowly towards a level of 0.1 RMS and falls
// fast, eases back towards unity over quiet frames, and ramps linearly across each frame so steps never
// click. Per-thread state; no allocation.
class AutomaticGain {
  public:
    // max_gain_db below 0 counts as 0 (the gain may still fall below 1 on loud input).
    explicit AutomaticGain(float max_gain_db);

    // Applies the gain and the soft limiter in place.
    void process(std::span<float> frame);

    float smoothed_gain() const { return smoothed_; }
    float applied_gain() const { return applied_; }
    float max_gain() const { return max_; }

  private:
    float smoothed_ = 1.0f;  // G
    float applied_ = 1.0f;   // P
    float max_ = 1.0f;       // M
};

}  // namespace vesk::pipeline
