#include "pipeline/echo/erle_meter.h"

#include <cmath>

#include "pipeline/audio_frame.h"

namespace vesk::pipeline {

namespace {
// Per block: the average over roughly the last 20 far-end blocks (0.2 s) dominates, so a one-second check
// sees that second.
constexpr double kSmoothing = 0.05;
// Below this mean square (about -90 dBFS) the microphone carries nothing to measure.
constexpr double kSilentCapture = 1e-9;
// Keeps the ratio finite when the canceller leaves exact zeros.
constexpr double kFloor = 1e-12;

double mean_square(std::span<const float> s) {
    double sum = 0.0;
    for (const float v : s) {
        sum += static_cast<double>(v) * static_cast<double>(v);
    }
    return s.empty() ? 0.0 : sum / static_cast<double>(s.size());
}
}  // namespace

void ErleMeter::add(std::span<const float> reference, std::span<const float> before,
                    std::span<const float> after) {
    if (!is_voiced(reference)) {
        return;
    }
    const double in = mean_square(before);
    if (in < kSilentCapture) {
        return;
    }
    const double out = mean_square(after);
    ++far_end_blocks_;
    if (!seen_) {
        seen_ = true;
        energy_before_ = in;
        energy_after_ = out;
        return;
    }
    energy_before_ += (in - energy_before_) * kSmoothing;
    energy_after_ += (out - energy_after_) * kSmoothing;
}

std::optional<double> ErleMeter::erle_db() const {
    if (!seen_) {
        return std::nullopt;
    }
    return 10.0 * std::log10((energy_before_ + kFloor) / (energy_after_ + kFloor));
}

std::uint32_t ErleMeter::take_far_end_blocks() {
    const std::uint32_t n = far_end_blocks_;
    far_end_blocks_ = 0;
    return n;
}

}  // namespace vesk::pipeline
