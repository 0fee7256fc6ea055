#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pipeline/echo/echo_gate.h"
#include "pipeline/modes.h"
#include "pipeline/pipeline_timing.h"
#include "pipeline/speech/silero_voice_estimator.h"
#include "pipeline/speech/voice_estimator.h"

namespace vesk::pipeline {

// One direction as the run loop fills it from the configuration.
struct DirectionConfig {
    std::string capture_device;   // outbound: mic; inbound: remote
    std::string playback_device;  // outbound: output; inbound: headphones
    std::string language;         // handed unchanged to the engine
    std::chrono::milliseconds gate_pre_roll{300};
    std::optional<std::chrono::milliseconds> economy_tail;  // absent: continuous audio
    std::shared_ptr<EchoGate> echo_gate_to_arm;             // set by start
    std::shared_ptr<EchoGate> echo_gate_to_obey;            // set by start
    float max_gain_db = 20.0f;
    bool start_translating = true;
    bool automatic_gain = true;
    bool connect_at_start = true;
    bool pass_original_while_unavailable = false;
    bool neural_detector = true;
    // The processing thread asks for real-time priority as the audio threads do (the real run, not tests).
    bool raise_priority = false;
};

struct PipelineConfig {
    DirectionConfig outbound;
    std::optional<DirectionConfig> inbound;
    // A speak-only run is given no inbound; a listen-only one builds no outbound.
    DirectionMode mode = DirectionMode::Conversation;
    EchoProtection echo = EchoProtection::None;
    InterruptMode interrupt = InterruptMode::Off;
    PipelineTiming timing;
    // The neural stage of the speech detector, used when a direction's neural_detector is set.
    VoiceEstimatorFactory make_voice_estimator = &make_silero_voice_estimator;
};

}  // namespace vesk::pipeline
