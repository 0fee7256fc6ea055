/*
 * Adapts 10 ms chunks to the network's 512-sample steps: samples are scaled, decimated and queued
 * in pending_, and the model runs once enough are queued. Calls in between return the probability
 * of the latest step. Chunks must arrive in stream order, since the resampler, the queue and the
 * model all continue from the previous call.
 */
#include "pipeline/speech/silero_voice_estimator.h"

#include <algorithm>

#include "common/audio_constants.h"

namespace vesk::pipeline {

namespace {

engines::Resampler make_decimator(VadKernel kernel) {
    const auto resample_kernel =
        kernel == VadKernel::Avx2Fma ? engines::ResampleKernel::Avx2Fma : engines::ResampleKernel::Portable;
    // 48 000 -> 16 000 with a kernel this processor runs: the resampler has no reason to refuse.
    auto decimator = engines::Resampler::create(kSampleRateHz, 16'000, resample_kernel);
    if (!decimator) {
        decimator = engines::Resampler::create(kSampleRateHz, 16'000, engines::ResampleKernel::Portable);
    }
    decimator->reserve(VoiceEstimator::kChunkSamples);
    return std::move(*decimator);
}

}  // namespace

SileroVoiceEstimator::SileroVoiceEstimator(VadKernel kernel)
    : resampler_(make_decimator(kernel)), model_(kernel) {}

float SileroVoiceEstimator::process(std::span<const float, kChunkSamples> chunk) {
    // The interface hands the 16-bit range; the network was trained on -1..1.
    for (std::size_t i = 0; i < kChunkSamples; ++i) {
        scaled_[i] = chunk[i] * (1.0f / 32768.0f);
    }
    const std::size_t n = resampler_.process(scaled_, decimated_);
    // At most 511 samples wait here and a chunk adds at most 161, so the total of 672 fits the 673
    // places.
    std::copy_n(decimated_.begin(), n, pending_.begin() + static_cast<std::ptrdiff_t>(pending_count_));
    pending_count_ += n;
    // One check is enough, as 672 samples hold only one full step.
    if (pending_count_ >= SileroModel::kStepSamples) {
        probability_ = model_.step(std::span(pending_).first<SileroModel::kStepSamples>());
        ++steps_;
        pending_count_ -= SileroModel::kStepSamples;
        // The remainder moves to the front: at 160 samples per call, the fourth call reaches 640,
        // runs a step and keeps 128.
        std::copy_n(pending_.begin() + SileroModel::kStepSamples, pending_count_, pending_.begin());
    }
    return probability_;
}

std::unique_ptr<VoiceEstimator> make_silero_voice_estimator() {
    return std::make_unique<SileroVoiceEstimator>();
}

}  // namespace vesk::pipeline
