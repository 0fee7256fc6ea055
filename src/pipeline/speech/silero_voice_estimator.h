#pragma once

#include <array>
#include <memory>

#include "engines/resampler.h"
#include "pipeline/speech/silero_model.h"
#include "pipeline/speech/voice_estimator.h"

namespace vesk::pipeline {

// Silero VAD v6 behind the voice-estimator interface: 10 ms at 48 kHz in, decimated to 16 kHz by the
// program's resampler; each time 512 new samples are in (every 32 ms) the network takes a step, and every
// call returns the newest probability (0 before the first step). State and context start fresh with the
// instance; a call allocates nothing and takes no lock.
class SileroVoiceEstimator final : public VoiceEstimator {
  public:
    explicit SileroVoiceEstimator(VadKernel kernel = best_vad_kernel());

    float process(std::span<const float, kChunkSamples> chunk) override;

    // Network steps taken so far (one per 512 samples at 16 kHz).
    std::size_t steps() const { return steps_; }

  private:
    static constexpr std::size_t kDecimated = kChunkSamples / 3;

    engines::Resampler resampler_;
    SileroModel model_;
    std::array<float, kChunkSamples> scaled_{};
    std::array<float, kDecimated + 1> decimated_{};
    alignas(32) std::array<float, SileroModel::kStepSamples + kDecimated + 1> pending_{};
    std::size_t pending_count_ = 0;
    std::size_t steps_ = 0;
    float probability_ = 0.0f;
};

std::unique_ptr<VoiceEstimator> make_silero_voice_estimator();

}  // namespace vesk::pipeline
