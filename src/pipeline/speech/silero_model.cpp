/*
 * Runs one network step over 512 samples and returns a speech probability. For each convolution,
 * im2col3 gathers the taps into columns, vad_matmul multiplies them and relu clamps the result,
 * whose [time][channels] layout is what the next im2col3 reads. The last convolution feeds the
 * LSTM cell together with the previous hidden state. Steps must follow the order of one audio
 * stream, because context_, h_ and c_ carry over; reset starts a new stream.
 */
#include "pipeline/speech/silero_model.h"

#include <algorithm>
#include <cmath>

namespace vesk::pipeline {

namespace {

float sigmoid(float v) {
    return 1.0f / (1.0f + std::exp(-v));
}

void relu(std::span<float> v) {
    for (float& x : v) {
        x = std::max(x, 0.0f);
    }
}

// A kernel-3, padding-1 convolution's input columns: column t holds in[t * stride + k - 1][ch] at
// ch * 3 + k (zero outside the input), as the weight rows are laid out. `in` is [len][channels].
void im2col3(const float* in, std::size_t len, std::size_t channels, std::size_t stride, std::size_t out_len,
             std::size_t row_len, float* cols) {
    for (std::size_t t = 0; t < out_len; ++t) {
        float* col = cols + t * row_len;
        // Zeroes stand for the taps outside the input and also for the row's padding: 129 channels
        // use 387 of the 392 places.
        std::fill(col, col + row_len, 0.0f);
        for (std::size_t k = 0; k < 3; ++k) {
            // Signed, because t = 0 and k = 0 give -1, which an unsigned index would wrap to a
            // huge value.
            const std::ptrdiff_t pos = static_cast<std::ptrdiff_t>(t * stride + k) - 1;
            if (pos < 0 || pos >= static_cast<std::ptrdiff_t>(len)) {
                continue;
            }
            const float* src = in + static_cast<std::size_t>(pos) * channels;
            for (std::size_t ch = 0; ch < channels; ++ch) {
                col[ch * 3 + k] = src[ch];
            }
        }
    }
}

}  // namespace

SileroModel::SileroModel(VadKernel kernel) : kernel_(kernel), stft_(kSileroWeights.stft_window) {}

// The scratch arrays need no clearing, since a step overwrites them before reading them.
void SileroModel::reset() {
    context_.fill(0.0f);
    h_.fill(0.0f);
    c_.fill(0.0f);
}

float SileroModel::step(std::span<const float, kStepSamples> samples) {
    const SileroWeights& w = kSileroWeights;
    constexpr std::size_t bins = SileroWeights::kBins;

    // Context, the new samples, then 64 reflected ones (the last sample is the mirror).
    std::copy(context_.begin(), context_.end(), x_.begin());
    std::copy(samples.begin(), samples.end(), x_.begin() + kContextSamples);
    for (std::size_t k = 0; k < kPadded - kInput; ++k) {
        // x_[576] takes x_[574] and x_[639] takes x_[511]; the last sample, x_[575], is not
        // repeated.
        x_[kInput + k] = x_[kInput - 2 - k];
    }
    // Saves the last 64 new samples for the next step. This has to come after the old context was
    // copied into x_.
    std::copy(x_.begin() + kInput - kContextSamples, x_.begin() + kInput, context_.begin());

    // STFT: four frames of 256, 128 apart.
    for (std::size_t t = 0; t < kFrames; ++t) {
        // The fourth frame starts at 384 and ends at 640, exactly the padded length.
        stft_.magnitude(std::span<const float, SileroWeights::kWindow>(x_.data() + t * 128, SileroWeights::kWindow),
                        std::span<float, bins>(magnitude_.data() + t * bins, bins));
    }

    im2col3(magnitude_.data(), kFrames, bins, 1, kFrames, SileroWeights::kEnc0Row, cols0_.data());
    vad_matmul(kernel_, {w.enc0_weight, 128, SileroWeights::kEnc0Row, w.enc0_bias}, cols0_.data(),
               SileroWeights::kEnc0Row, kFrames, enc0_.data());
    relu(enc0_);

    // Stride 2 halves the four frames: output 0 sees frames 0 and 1 after a zero, output 1 sees
    // frames 1 to 3.
    im2col3(enc0_.data(), kFrames, 128, 2, 2, SileroWeights::kEnc1Row, cols1_.data());
    vad_matmul(kernel_, {w.enc1_weight, 64, SileroWeights::kEnc1Row, w.enc1_bias}, cols1_.data(),
               SileroWeights::kEnc1Row, 2, enc1_.data());
    relu(enc1_);

    im2col3(enc1_.data(), 2, 64, 2, 1, SileroWeights::kEnc2Row, cols2_.data());
    vad_matmul(kernel_, {w.enc2_weight, 64, SileroWeights::kEnc2Row, w.enc2_bias}, cols2_.data(),
               SileroWeights::kEnc2Row, 1, enc2_.data());
    relu(enc2_);

    // With a single input frame only the middle tap of each channel is non-zero.
    im2col3(enc2_.data(), 1, 64, 1, 1, SileroWeights::kEnc3Row, cols3_.data());
    vad_matmul(kernel_, {w.enc3_weight, 128, SileroWeights::kEnc3Row, w.enc3_bias}, cols3_.data(),
               SileroWeights::kEnc3Row, 1, lstm_in_.data());
    // Only the first half is clamped; the second half is for the hidden state, which may be
    // negative.
    relu(std::span(lstm_in_).first(kHidden));

    // LSTM cell, gates in PyTorch's order: input, forget, cell, output.
    std::copy(h_.begin(), h_.end(), lstm_in_.begin() + kHidden);
    // One product yields all 512 gate values before the loop below changes h_ and c_, so updating
    // them in place is sound.
    vad_matmul(kernel_, {w.lstm_weight, 4 * kHidden, 2 * kHidden, w.lstm_bias}, lstm_in_.data(), 2 * kHidden,
               1, gates_.data());
    float logit = w.out_bias[0];
    for (std::size_t j = 0; j < kHidden; ++j) {
        const float i = sigmoid(gates_[j]);
        const float f = sigmoid(gates_[kHidden + j]);
        const float g = std::tanh(gates_[2 * kHidden + j]);
        const float o = sigmoid(gates_[3 * kHidden + j]);
        // The new cell value must be stored first, as h_ is computed from it.
        c_[j] = f * c_[j] + i * g;
        h_[j] = o * std::tanh(c_[j]);
        // The ReLU applies only to the value entering the output sum; h_ keeps its sign for the
        // next step.
        logit += w.out_weight[j] * std::max(h_[j], 0.0f);
    }
    return sigmoid(logit);
}

}  // namespace vesk::pipeline
