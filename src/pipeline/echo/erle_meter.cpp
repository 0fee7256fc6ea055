#include "pipeline/echo/erle_meter.h"

#include <cmath>

#include "pipeline/audio_frame.h"

namespace vesk::pipeline {

namespace {
// Below this mean square (about -90 dBFS) the microphone carries nothing to measure.
constexpr double kSilentCapture = 1e-9;
// Keeps the ratio finite when the canceller leaves exact zeros.
constexpr double kFloor = 1e-12;

double mean_square(std::span<const float> s) {
    return s.empty() ? 0.0 : audio::energy(s) / static_cast<double>(s.size());
}
}  // namespace

void ErleMeter::add(bool far_end_voice, std::span<const float> before, std::span<const float> after) {
    if (!far_end_voice) {
        return;
    }
    const double in = mean_square(before);
    if (in < kSilentCapture) {
        return;
    }
    energy_before_ += in;
    energy_after_ += mean_square(after);
    ++far_end_blocks_;
}

ErleMeter::Period ErleMeter::take() {
    Period period;
    period.far_end_blocks = far_end_blocks_;
    if (far_end_blocks_ > 0) {
        period.erle_db = 10.0 * std::log10((energy_before_ + kFloor) / (energy_after_ + kFloor));
    }
    energy_before_ = energy_after_ = 0.0;
    far_end_blocks_ = 0;
    return period;
}

}  // namespace vesk::pipeline
