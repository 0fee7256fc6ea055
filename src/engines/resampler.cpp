#include "engines/resampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

namespace vesk::engines {
namespace {

// Independent partial sums per output: lets the compiler keep them in vector registers without
// reassociating a single sum (which it may not do without -ffast-math).
constexpr std::size_t kLanes = 8;

float dot(const float* __restrict coeffs, const float* __restrict samples, std::size_t n) {
    float acc[kLanes] = {};
    for (std::size_t i = 0; i < n; i += kLanes) {
        for (std::size_t k = 0; k < kLanes; ++k) {
            acc[k] += coeffs[i + k] * samples[i + k];
        }
    }
    return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

}  // namespace

std::expected<Resampler, std::string> Resampler::create(std::uint32_t from_rate_hz,
                                                        std::uint32_t to_rate_hz) {
    if (from_rate_hz == 0 || to_rate_hz == 0) {
        return std::unexpected(std::string("taxas precisam ser positivas"));
    }
    const std::uint32_t g = std::gcd(from_rate_hz, to_rate_hz);
    return Resampler(to_rate_hz / g, from_rate_hz / g);
}

Resampler::Resampler(std::uint32_t up, std::uint32_t down) : up_(up), down_(down) {
    if (up_ == 1 && down_ == 1) {
        return;
    }
    const std::size_t k = std::max(up_, down_);
    taps_ = 24 * k + 1;
    const double fc = 0.5 / static_cast<double>(k) * 0.92;
    const double centre = static_cast<double>(taps_ - 1) / 2.0;
    const double span = static_cast<double>(taps_ - 1);
    coefficients_.resize(taps_);
    for (std::size_t i = 0; i < taps_; ++i) {
        const double x = static_cast<double>(i) - centre;
        const double s =
            x == 0.0 ? 2.0 * fc : std::sin(2.0 * std::numbers::pi * fc * x) / (std::numbers::pi * x);
        const double t = static_cast<double>(i) / span;
        const double w =
            0.42 - 0.5 * std::cos(2.0 * std::numbers::pi * t) + 0.08 * std::cos(4.0 * std::numbers::pi * t);
        coefficients_[i] = static_cast<float>(static_cast<double>(up_) * s * w);
    }

    // Phase p uses taps p, p + L, p + 2L, ... (newest input first); stored reversed so that the dot product
    // runs forward over the history, oldest first.
    const std::size_t longest = (taps_ + up_ - 1) / up_;
    phase_len_ = (longest + kLanes - 1) / kLanes * kLanes;
    phase_coefficients_.assign(phase_len_ * up_, 0.0f);
    for (std::size_t p = 0; p < up_; ++p) {
        const std::size_t count = (taps_ - p + up_ - 1) / up_;
        float* row = phase_coefficients_.data() + p * phase_len_;
        for (std::size_t m = 0; m < count; ++m) {
            row[phase_len_ - 1 - m] = coefficients_[p + m * up_];
        }
    }
    // The samples before the stream are zeros; keeping them makes the first outputs ordinary ones.
    history_.assign(phase_len_ - 1, 0.0f);
    base_ = -static_cast<std::int64_t>(phase_len_ - 1);
}

std::vector<float> Resampler::process(std::span<const float> input) {
    if (up_ == 1 && down_ == 1) {
        return {input.begin(), input.end()};
    }
    history_.insert(history_.end(), input.begin(), input.end());
    total_input_ += input.size();

    // Outputs whose newest input sample has arrived: h * M / L < total, i.e. h < ceil(total * L / M).
    const std::uint64_t available = (total_input_ * up_ + down_ - 1) / down_;
    std::vector<float> out(available - next_output_);
    const std::uint64_t step_whole = down_ / up_;
    const std::uint32_t step_phase = down_ % up_;
    std::uint64_t newest = next_newest_;
    std::uint32_t phase = next_phase_;
    for (float& sample : out) {
        const auto first = static_cast<std::size_t>(static_cast<std::int64_t>(newest) + 1 -
                                                    static_cast<std::int64_t>(phase_len_) - base_);
        sample = dot(phase_coefficients_.data() + phase * phase_len_, history_.data() + first, phase_len_);
        newest += step_whole;
        phase += step_phase;
        if (phase >= up_) {
            phase -= up_;
            ++newest;
        }
    }
    next_output_ = available;
    next_newest_ = newest;
    next_phase_ = phase;

    // Keep only what the next output's window reaches back to.
    const std::int64_t oldest_needed =
        static_cast<std::int64_t>(newest) + 1 - static_cast<std::int64_t>(phase_len_);
    if (oldest_needed > base_) {
        const auto drop = std::min(static_cast<std::size_t>(oldest_needed - base_), history_.size());
        history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(drop));
        base_ += static_cast<std::int64_t>(drop);
    }
    return out;
}

}  // namespace vesk::engines
