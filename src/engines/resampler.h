#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "engines/resample_kernels.h"

namespace vesk::engines {

// Converts a mono float stream between two integer sample rates, chunk by chunk: a rational L/M polyphase
// FIR with a Blackman-windowed sinc low-pass of 24 * max(L, M) + 1 taps, cut off 8 % below the lower
// Nyquist frequency. The filter state carries over between calls, so the output does not depend on how
// the input is cut. The output lags the input by the filter's centre, (N - 1) / (2L) input samples, and
// there is no flush: that much signal stays inside when the stream stops.
class Resampler {
  public:
    // Refuses a zero rate with "taxas precisam ser positivas".
    static std::expected<Resampler, std::string> create(std::uint32_t from_rate_hz, std::uint32_t to_rate_hz);
    // The same with a chosen inner loop (to compare them); refuses one this processor cannot run.
    static std::expected<Resampler, std::string> create(std::uint32_t from_rate_hz, std::uint32_t to_rate_hz,
                                                        ResampleKernel kernel);

    // Resamples the next piece of the stream (any length, also empty). After n input samples in total
    // exactly ceil(n * L / M) output samples have been returned.
    std::vector<float> process(std::span<const float> input);
    // The same into `output`, which must hold the outputs due (at most ceil(input.size() * L / M) + 1);
    // returns how many were written. Allocates nothing once reserve() has covered the longest input.
    std::size_t process(std::span<const float> input, std::span<float> output);
    // Makes room for inputs of up to `max_input` samples, so process() into a span never allocates.
    void reserve(std::size_t max_input);

    std::uint32_t up_factor() const { return up_; }
    std::uint32_t down_factor() const { return down_; }
    std::size_t tap_count() const { return taps_; }
    // The filter as designed, tap i of N (for checks; process uses a per-phase copy).
    const std::vector<float>& coefficients() const { return coefficients_; }

  private:
    Resampler(std::uint32_t up, std::uint32_t down, ResampleKernel kernel);

    std::uint32_t up_ = 1;    // L
    std::uint32_t down_ = 1;  // M
    std::size_t taps_ = 1;    // N
    ResampleKernel kernel_ = ResampleKernel::Portable;
    std::vector<float> coefficients_;

    // Phase p's taps, newest-last and zero-padded at the front to `phase_len_` (a multiple of eight), so
    // every output is one fixed-length dot product over contiguous history.
    std::size_t phase_len_ = 0;
    std::size_t lag_ = 0;  // taps left out at the newest end (see the constructor)
    std::vector<float> phase_coefficients_;

    // history_[0] is input sample `base_` (negative indices are the zeros before the stream).
    std::vector<float> history_;
    std::int64_t base_ = 0;
    std::uint64_t total_input_ = 0;
    std::uint64_t next_output_ = 0;
    // Position of the next output in the upsampled signal: newest input index and phase.
    std::uint64_t next_newest_ = 0;
    std::uint32_t next_phase_ = 0;
};

}  // namespace vesk::engines
