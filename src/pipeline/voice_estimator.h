#pragma once

#include <memory>
#include <span>

namespace vesk::pipeline {

// A voice-activity estimator: 10 ms of 48 kHz audio (480 samples scaled to the 16-bit range) in, the
// probability that it is speech out (0..1).
class VoiceEstimator {
  public:
    static constexpr std::size_t kChunkSamples = 480;

    virtual ~VoiceEstimator() = default;
    virtual float process(std::span<const float, kChunkSamples> chunk) = 0;
};

using VoiceEstimatorFactory = std::unique_ptr<VoiceEstimator> (*)();

}  // namespace vesk::pipeline
