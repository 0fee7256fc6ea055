#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "pipeline/speech/silero_kernels.h"
#include "pipeline/speech/silero_stft.h"
#include "pipeline/speech/silero_weights.h"

namespace vesk::pipeline {

// Silero VAD v6's 16 kHz network, one step per 32 ms: the 64 samples before the step and its 512 new
// ones, reflect-padded by 64, go through an STFT (four frames of 256, 128 apart) and its magnitude, four convolutions with ReLU, one LSTM cell of 128 and a 1 x 1 convolution with a sigmoid.
// The LSTM state and the context carry from step to step. No allocation; about 400 000 multiply-adds.
class SileroModel {
  public:
    static constexpr std::size_t kStepSamples = 512;
    static constexpr std::size_t kContextSamples = 64;

    explicit SileroModel(VadKernel kernel = best_vad_kernel());

    // The next 512 samples (16 kHz, -1..1) in, the probability that they are speech out.
    float step(std::span<const float, kStepSamples> samples);
    void reset();
    VadKernel kernel() const { return kernel_; }

  private:
    static constexpr std::size_t kInput = kContextSamples + kStepSamples;  // 576
    static constexpr std::size_t kPadded = kInput + 64;                    // 640
    static constexpr std::size_t kFrames = 4;
    static constexpr std::size_t kHidden = SileroWeights::kHidden;

    VadKernel kernel_;
    SileroStft stft_;
    std::array<float, kContextSamples> context_{};
    std::array<float, kHidden> h_{};
    std::array<float, kHidden> c_{};

    // Scratch, kept here so a step allocates nothing.
    alignas(32) std::array<float, kPadded> x_{};
    std::array<float, kFrames * SileroWeights::kBins> magnitude_{};
    alignas(32) std::array<float, kFrames * SileroWeights::kEnc0Row> cols0_{};
    alignas(32) std::array<float, kFrames * 128> enc0_{};
    alignas(32) std::array<float, 2 * SileroWeights::kEnc1Row> cols1_{};
    alignas(32) std::array<float, 2 * 64> enc1_{};
    alignas(32) std::array<float, SileroWeights::kEnc2Row> cols2_{};
    alignas(32) std::array<float, 64> enc2_{};
    alignas(32) std::array<float, SileroWeights::kEnc3Row> cols3_{};
    alignas(32) std::array<float, 2 * kHidden> lstm_in_{};
    alignas(32) std::array<float, 4 * kHidden> gates_{};
};

}  // namespace vesk::pipeline
