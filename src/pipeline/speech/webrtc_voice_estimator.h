#pragma once

#include <memory>

#include "pipeline/speech/voice_estimator.h"

namespace vesk::pipeline {

// The voice detector of the WebRTC audio processing library (the generation Debian ships): a yes/no
// decision per 10 ms, reported as probability 1 or 0.
class WebRtcVoiceEstimator final : public VoiceEstimator {
  public:
    WebRtcVoiceEstimator();
    ~WebRtcVoiceEstimator() override;
    WebRtcVoiceEstimator(const WebRtcVoiceEstimator&) = delete;
    WebRtcVoiceEstimator& operator=(const WebRtcVoiceEstimator&) = delete;

    float process(std::span<const float, kChunkSamples> chunk) override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::unique_ptr<VoiceEstimator> make_webrtc_voice_estimator();

}  // namespace vesk::pipeline
