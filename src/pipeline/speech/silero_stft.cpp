/*
 * Computes the 129 magnitudes of a windowed 256-sample real frame by packing it into 128 complex
 * values, transforming those in place and separating the even and odd spectra. The constructor
 * builds the tables that magnitude then only reads. The work arrays re_ and im_ belong to the
 * instance, so two threads must not call magnitude on the same one at once.
 */
#include "pipeline/speech/silero_stft.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vesk::pipeline {

SileroStft::SileroStft(std::span<const float, kWindow> window) {
    std::copy(window.begin(), window.end(), window_.begin());
    for (std::size_t j = 0; j < twiddle_re_.size(); ++j) {
        // Angles are computed in double and rounded once, so table errors do not build up with j.
        const double a = -2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(kHalf);
        twiddle_re_[j] = static_cast<float>(std::cos(a));
        twiddle_im_[j] = static_cast<float>(std::sin(a));
    }
    for (std::size_t k = 0; k < split_re_.size(); ++k) {
        const double a = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(kWindow);
        split_re_[k] = static_cast<float>(std::cos(a));
        split_im_[k] = static_cast<float>(std::sin(a));
    }
    for (std::size_t i = 0; i < kHalf; ++i) {
        std::size_t r = 0;
        // Reverses the seven bits of an index below 128: 1 becomes 64 and 3 becomes 96.
        for (std::size_t b = 0; b < 7; ++b) {
            r |= ((i >> b) & 1u) << (6 - b);
        }
        reversed_[i] = static_cast<std::uint8_t>(r);
    }
}

void SileroStft::magnitude(std::span<const float, kWindow> frame, std::span<float, kBins> out) {
    // Even samples as the real part, odd ones as the imaginary part, in bit-reversed order.
    for (std::size_t m = 0; m < kHalf; ++m) {
        // Storing in bit-reversed order lets the butterflies work in place and leave the spectrum
        // in natural order.
        re_[reversed_[m]] = frame[2 * m] * window_[2 * m];
        im_[reversed_[m]] = frame[2 * m + 1] * window_[2 * m + 1];
    }
    for (std::size_t len = 2; len <= kHalf; len *= 2) {
        const std::size_t half = len / 2;
        // One table serves all stages: length 2 uses entry 0 only, length 128 uses entries 0 to 63
        // one by one.
        const std::size_t step = kHalf / len;
        for (std::size_t start = 0; start < kHalf; start += len) {
            for (std::size_t j = 0; j < half; ++j) {
                const std::size_t p = start + j;
                const std::size_t q = p + half;
                const float wr = twiddle_re_[j * step];
                const float wi = twiddle_im_[j * step];
                const float tr = wr * re_[q] - wi * im_[q];
                const float ti = wr * im_[q] + wi * re_[q];
                // The q entries are written first because they need the old p values, which the
                // next two lines change.
                re_[q] = re_[p] - tr;
                im_[q] = im_[p] - ti;
                re_[p] += tr;
                im_[p] += ti;
            }
        }
    }
    // X[k] = E[k] + e^(-2 pi i k / 256) O[k], E and O being the spectra of the even and odd samples:
    // E[k] = (Z[k] + conj Z[128 - k]) / 2, O[k] = (Z[k] - conj Z[128 - k]) / 2i.
    for (std::size_t k = 0; k <= kHalf; ++k) {
        // Both k = 0 and k = 128 wrap to entry 0, where the formula gives the sum and the
        // difference of its real and imaginary parts.
        const std::size_t a = k % kHalf;
        const std::size_t b = (kHalf - k) % kHalf;
        const float even_re = 0.5f * (re_[a] + re_[b]);
        const float even_im = 0.5f * (im_[a] - im_[b]);
        const float odd_re = 0.5f * (im_[a] + im_[b]);
        const float odd_im = -0.5f * (re_[a] - re_[b]);
        const float x_re = even_re + split_re_[k] * odd_re - split_im_[k] * odd_im;
        const float x_im = even_im + split_re_[k] * odd_im + split_im_[k] * odd_re;
        out[k] = std::sqrt(x_re * x_re + x_im * x_im);
    }
}

}  // namespace vesk::pipeline
