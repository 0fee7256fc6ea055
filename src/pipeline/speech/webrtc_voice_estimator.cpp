/*
 * Gives a yes/no voice verdict for each 10 ms mono chunk by running it through a WebRTC audio
 * processing module that is set up once, in the constructor. The module and the scratch buffer are
 * reused from call to call, so calls on one instance must not overlap.
 */
#include "pipeline/speech/webrtc_voice_estimator.h"

#include <array>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

namespace vesk::pipeline {

struct WebRtcVoiceEstimator::Impl {
    std::unique_ptr<webrtc::AudioProcessing> apm;
    std::array<float, kChunkSamples> scratch{};
    webrtc::StreamConfig config{static_cast<int>(kSampleRateHz), 1, false};
};

WebRtcVoiceEstimator::WebRtcVoiceEstimator() : impl_(std::make_unique<Impl>()) {
    impl_->apm.reset(webrtc::AudioProcessing::Create());
    // Only the detector: every other stage would alter or cost without use here.
    impl_->apm->high_pass_filter()->Enable(false);
    impl_->apm->noise_suppression()->Enable(false);
    impl_->apm->gain_control()->Enable(false);
    impl_->apm->echo_cancellation()->Enable(false);
    impl_->apm->voice_detection()->Enable(true);
    impl_->apm->voice_detection()->set_likelihood(webrtc::VoiceDetection::kModerateLikelihood);
    impl_->apm->voice_detection()->set_frame_size_ms(10);
}

// Defined here because deleting impl_ needs the complete Impl, which the header only declares.
WebRtcVoiceEstimator::~WebRtcVoiceEstimator() = default;

float WebRtcVoiceEstimator::process(std::span<const float, kChunkSamples> chunk) {
    // The library takes floats in -1..1; the interface hands the 16-bit range.
    for (std::size_t i = 0; i < kChunkSamples; ++i) {
        // For example, 16384 becomes 0.5.
        impl_->scratch[i] = chunk[i] / 32768.0f;
    }
    // Input and output are the same buffer, so the module overwrites the scratch copy and never
    // the caller's chunk.
    float* channel = impl_->scratch.data();
    // A chunk the library rejects counts as no voice.
    if (impl_->apm->ProcessStream(&channel, impl_->config, impl_->config, &channel) != 0) {
        return 0.0f;
    }
    return impl_->apm->voice_detection()->stream_has_voice() ? 1.0f : 0.0f;
}

std::unique_ptr<VoiceEstimator> make_webrtc_voice_estimator() {
    return std::make_unique<WebRtcVoiceEstimator>();
}

}  // namespace vesk::pipeline
