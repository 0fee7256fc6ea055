#pragma once

#include <array>
#include <cstdint>
#include <cstddef>
#include <span>

namespace vesk::pipeline {

// The magnitude of the network's STFT: 256-sample frames times the model's window, 129 bins. The graph does
// it as a strided convolution with a windowed DFT basis (checked to be exactly that when the weights are
// embedded); a real FFT of 256 points (a complex one of 128 and a split) gives the same spectrum with a
// twentieth of the arithmetic and no basis to read.
class SileroStft {
  public:
    static constexpr std::size_t kWindow = 256;
    static constexpr std::size_t kBins = kWindow / 2 + 1;

    explicit SileroStft(std::span<const float, kWindow> window);

    // |X[k]| for k = 0..128 of the windowed frame.
    void magnitude(std::span<const float, kWindow> frame, std::span<float, kBins> out);

  private:
    static constexpr std::size_t kHalf = kWindow / 2;  // the complex FFT's length

    // Complex values as separate real and imaginary arrays: plain multiply-adds, no library calls.
    std::array<float, kWindow> window_{};
    std::array<float, kHalf / 2> twiddle_re_{}, twiddle_im_{};  // e^(-2 pi i j / 128)
    std::array<float, kHalf + 1> split_re_{}, split_im_{};      // e^(-2 pi i k / 256)
    std::array<std::uint8_t, kHalf> reversed_{};
    std::array<float, kHalf> re_{}, im_{};
};

}  // namespace vesk::pipeline
