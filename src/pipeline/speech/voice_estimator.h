#pragma once

#include <memory>
#include <span>

#include "common/audio_constants.h"

namespace vesk::pipeline {

// A voice-activity estimator: 10 ms of audio at the program's rate (scaled to the 16-bit range) in, the
// probability that it is speech out (0..1).
class VoiceEstimator {
  public:
    static constexpr std::size_t kChunkSamples = kBlockSamples;

    virtual ~VoiceEstimator() = default;
    virtual float process(std::span<const float, kChunkSamples> chunk) = 0;
};

using VoiceEstimatorFactory = std::unique_ptr<VoiceEstimator> (*)();

}  // namespace vesk::pipeline
