#include "pipeline/echo/linux/webrtc_echo_processor.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "pipeline/echo/block_echo_canceller.h"

namespace vesk::pipeline {

struct WebRtcEchoProcessor::Impl {
    std::unique_ptr<webrtc::AudioProcessing> apm;
    webrtc::StreamConfig config{static_cast<int>(kSampleRateHz), 1, false};
    bool analyzed = false;
};

WebRtcEchoProcessor::WebRtcEchoProcessor() : impl_(std::make_unique<Impl>()) {
    webrtc::Config config;
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    impl_->apm.reset(webrtc::AudioProcessing::Create(config));
    impl_->apm->high_pass_filter()->Enable(false);
    impl_->apm->noise_suppression()->Enable(false);
    impl_->apm->gain_control()->Enable(false);
    impl_->apm->voice_detection()->Enable(false);
    impl_->apm->echo_cancellation()->Enable(true);
    impl_->apm->echo_cancellation()->enable_drift_compensation(false);
    // The low level: what the linear filter leaves where the path moves (two devices' clocks, a sound
    // server's adaptive resampling) is taken down behind it by the residual suppressor, which knows the
    // echo's lag and loudness; WebRTC's moderate level would cost the user talking over the other side
    // another dB or two.
    impl_->apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kLowSuppression);
    const webrtc::ProcessingConfig processing{{impl_->config, impl_->config, impl_->config, impl_->config}};
    impl_->apm->Initialize(processing);
}

WebRtcEchoProcessor::~WebRtcEchoProcessor() = default;

void WebRtcEchoProcessor::analyze_reference(std::span<const float, kBlockSamples> reference) {
    const float* channel = reference.data();
    impl_->apm->AnalyzeReverseStream(&channel, kBlockSamples, static_cast<int>(kSampleRateHz),
                                     webrtc::AudioProcessing::ChannelLayout::kMono);
}

void WebRtcEchoProcessor::set_stream_delay_ms(int delay_ms) {
    impl_->apm->set_stream_delay_ms(delay_ms);
}

bool WebRtcEchoProcessor::process_capture(std::span<float, kBlockSamples> capture) {
    float* channel = capture.data();
    return impl_->apm->ProcessStream(&channel, impl_->config, impl_->config, &channel) ==
           webrtc::AudioProcessing::kNoError;
}

std::unique_ptr<EchoCanceller> make_webrtc_echo_canceller(std::unique_ptr<audio::TapReader> reference) {
    return std::make_unique<BlockEchoCanceller>(std::move(reference),
                                                std::make_unique<WebRtcEchoProcessor>());
}

}  // namespace vesk::pipeline
