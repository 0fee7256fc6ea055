#pragma once

#include <memory>

#include "audio/tap_reader.h"
#include "pipeline/echo/echo_canceller.h"
#include "pipeline/echo/echo_processor.h"

namespace vesk::pipeline {

// The echo canceller of the WebRTC audio processing library as packaged by Debian (the generation before
// AEC3): 48 kHz mono capture and reference, 10 ms blocks, with its own delay estimation and the extended
// filter, so a reported delay that is somewhat off still converges. Only echo cancellation runs: no
// high-pass, noise suppression or gain, which would alter the voice and the enhancement measured from it.
class WebRtcEchoProcessor final : public EchoProcessor {
  public:
    WebRtcEchoProcessor();
    ~WebRtcEchoProcessor() override;

    void analyze_reference(std::span<const float, kBlockSamples> reference) override;
    void set_stream_delay_ms(int delay_ms) override;
    bool process_capture(std::span<float, kBlockSamples> capture) override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The run's canceller: WebRTC's processor behind the frame-level algorithm, reading `reference`.
std::unique_ptr<EchoCanceller> make_webrtc_echo_canceller(std::unique_ptr<audio::TapReader> reference);

}  // namespace vesk::pipeline
