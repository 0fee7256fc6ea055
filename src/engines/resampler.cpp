#include "engines/resampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

namespace vesk::engines {

std::expected<Resampler, std::string> Resampler::create(std::uint32_t from_rate_hz,
                                                        std::uint32_t to_rate_hz) {
    return create(from_rate_hz, to_rate_hz, best_resample_kernel());
}

std::expected<Resampler, std::string> Resampler::create(std::uint32_t from_rate_hz, std::uint32_t to_rate_hz,
                                                        ResampleKernel kernel) {
    if (from_rate_hz == 0 || to_rate_hz == 0) {
        return std::unexpected(std::string("taxas precisam ser positivas"));
    }
    if (!resample_kernel_available(kernel)) {
        return std::unexpected(std::string("este processador não executa o núcleo pedido"));
    }
    const std::uint32_t g = std::gcd(from_rate_hz, to_rate_hz);
    return Resampler(to_rate_hz / g, from_rate_hz / g, kernel);
}

Resampler::Resampler(std::uint32_t up, std::uint32_t down, ResampleKernel kernel)
    : up_(up), down_(down), kernel_(kernel) {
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

    // The window's end taps are zero but for rounding (about 1e-17 of the peak): leaving them out changes
    // no output by more than that and saves a block of eight multiply-adds per output on the common ratios.
    float peak = 0.0f;
    for (const float c : coefficients_) {
        peak = std::max(peak, std::abs(c));
    }
    const float negligible = peak * 1e-12f;
    std::size_t lo = 0;
    std::size_t hi = taps_ - 1;
    while (lo < hi && std::abs(coefficients_[lo]) <= negligible) {
        ++lo;
    }
    while (hi > lo && std::abs(coefficients_[hi]) <= negligible) {
        --hi;
    }

    // Tap t belongs to phase t mod L and multiplies input[j - t / L], j being the output's newest input
    // sample. Each phase's row is stored oldest sample first, so the dot product runs forward over the
    // history; the newest sample any row reaches is j - lag_.
    lag_ = lo / up_;
    phase_len_ = (hi / up_ - lag_ + 1 + 7) / 8 * 8;
    phase_coefficients_.assign(phase_len_ * up_, 0.0f);
    for (std::size_t t = lo; t <= hi; ++t) {
        const std::size_t m = t / up_ - lag_;
        phase_coefficients_[(t % up_) * phase_len_ + phase_len_ - 1 - m] = coefficients_[t];
    }
    // The samples before the stream are zeros; keeping them makes the first outputs ordinary ones.
    history_.assign(phase_len_ - 1 + lag_, 0.0f);
    base_ = -static_cast<std::int64_t>(phase_len_ - 1 + lag_);
}

std::vector<float> Resampler::process(std::span<const float> input) {
    if (up_ == 1 && down_ == 1) {
        return {input.begin(), input.end()};
    }
    const std::uint64_t total = total_input_ + input.size();
    std::vector<float> out((total * up_ + down_ - 1) / down_ - next_output_);
    process(input, out);
    return out;
}

void Resampler::reserve(std::size_t max_input) {
    // What the history keeps between calls: the next output's window, phase_len_ - 1 + lag_ samples.
    history_.reserve(phase_len_ + lag_ + max_input);
}

std::size_t Resampler::process(std::span<const float> input, std::span<float> output) {
    if (up_ == 1 && down_ == 1) {
        std::copy(input.begin(), input.end(), output.begin());
        return input.size();
    }
    history_.insert(history_.end(), input.begin(), input.end());
    total_input_ += input.size();

    // Outputs whose newest input sample has arrived: h * M / L < total, i.e. h < ceil(total * L / M).
    const std::uint64_t available = (total_input_ * up_ + down_ - 1) / down_;
    const std::span<float> out = output.first(static_cast<std::size_t>(available - next_output_));
    const std::uint64_t step_whole = down_ / up_;
    const std::uint32_t step_phase = down_ % up_;
    ResampleRun run;
    run.rows = phase_coefficients_.data();
    run.row_len = phase_len_;
    run.up = up_;
    run.history = history_.data();
    // The run's first window: the phase's row ends at input[newest - lag_].
    const std::int64_t window_end = static_cast<std::int64_t>(next_newest_) - static_cast<std::int64_t>(lag_);
    run.first = static_cast<std::size_t>(window_end + 1 - static_cast<std::int64_t>(phase_len_) - base_);
    run.phase = next_phase_;
    run.step_whole = static_cast<std::size_t>(step_whole);
    run.step_phase = step_phase;
    resample_run(kernel_, run, out.data(), out.size());

    // Where the next output's window will be: out.size() steps on.
    const std::uint64_t phases = static_cast<std::uint64_t>(next_phase_) + out.size() * step_phase;
    const std::uint64_t newest = next_newest_ + out.size() * step_whole + phases / up_;
    const auto phase = static_cast<std::uint32_t>(phases % up_);
    next_output_ = available;
    next_newest_ = newest;
    next_phase_ = phase;

    // Keep only what the next output's window reaches back to.
    const std::int64_t oldest_needed = static_cast<std::int64_t>(newest) - static_cast<std::int64_t>(lag_) +
                                       1 - static_cast<std::int64_t>(phase_len_);
    if (oldest_needed > base_) {
        const auto drop = std::min(static_cast<std::size_t>(oldest_needed - base_), history_.size());
        history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(drop));
        base_ += static_cast<std::int64_t>(drop);
    }
    return out.size();
}

}  // namespace vesk::engines
