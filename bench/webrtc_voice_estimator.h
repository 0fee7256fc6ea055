#pragma once

// The classic voice detector of the WebRTC audio processing library (the generation Debian ships): a yes/no
// decision per 10 ms, reported as probability 1 or 0. The program ran it before the neural estimator; the
// benchmarks keep it as the comparison.

#include <array>
#include <memory>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "pipeline/speech/voice_estimator.h"

namespace vesk::bench {

class WebRtcVoiceEstimator final : public pipeline::VoiceEstimator {
  public:
    WebRtcVoiceEstimator() : apm_(webrtc::AudioProcessing::Create()) {
        // Only the detector: every other stage would alter or cost without use here.
        apm_->high_pass_filter()->Enable(false);
        apm_->noise_suppression()->Enable(false);
        apm_->gain_control()->Enable(false);
        apm_->echo_cancellation()->Enable(false);
        apm_->voice_detection()->Enable(true);
        apm_->voice_detection()->set_likelihood(webrtc::VoiceDetection::kModerateLikelihood);
        apm_->voice_detection()->set_frame_size_ms(10);
    }

    float process(std::span<const float, kChunkSamples> chunk) override {
        // The library takes floats in -1..1; the interface hands the 16-bit range.
        for (std::size_t i = 0; i < kChunkSamples; ++i) {
            scratch_[i] = chunk[i] / 32768.0f;
        }
        float* channel = scratch_.data();
        if (apm_->ProcessStream(&channel, config_, config_, &channel) != 0) {
            return 0.0f;
        }
        return apm_->voice_detection()->stream_has_voice() ? 1.0f : 0.0f;
    }

  private:
    std::unique_ptr<webrtc::AudioProcessing> apm_;
    std::array<float, kChunkSamples> scratch_{};
    webrtc::StreamConfig config_{static_cast<int>(kSampleRateHz), 1, false};
};

inline std::unique_ptr<pipeline::VoiceEstimator> make_webrtc_voice_estimator() {
    return std::make_unique<WebRtcVoiceEstimator>();
}

}  // namespace vesk::bench
