#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/capture_stream.h"
#include "pipeline/automatic_gain.h"
#include "pipeline/echo/echo_gate.h"
#include "pipeline/pipeline_shared.h"
#include "pipeline/speech/speech_detector.h"
#include "pipeline/speech/speech_gate.h"

namespace vesk::pipeline {

// What the processing thread of a direction is given at start.
struct FrameLoopSettings {
    std::shared_ptr<EchoGate> echo_gate_to_obey;
    std::chrono::milliseconds gate_pre_roll{300};
    std::optional<std::chrono::milliseconds> economy_tail;
    float max_gain_db = 20.0f;
    bool automatic_gain = true;
    bool pass_original_while_unavailable = false;
    std::unique_ptr<VoiceEstimator> estimator;  // null: loudness only
    std::uint32_t end_frames = 25;
};

// The processing thread's work: reads the capture stream in 20 ms frames, cleans each (echo canceller or
// echo gate, automatic gain), runs the speech detector and routes the frame (played while translation is
// off, otherwise through the economy gate to the engine), and keeps the 1 s, 5 s and 60 s checks. All its
// state lives in this object, used by one thread.
class FrameLoop {
  public:
    FrameLoop(std::shared_ptr<PipelineShared> shared, std::unique_ptr<audio::CaptureStream> capture,
              FrameLoopSettings settings);

    // Until the stopping flag is set or the capture stream ends.
    void run();

    // One frame's steps at `now`; the frame is modified in place (gain, canceller, gate).
    void process_frame(std::span<float> frame, TimePoint now);
    // The steps after each read: playing indicator and timers.
    void after_read(TimePoint now);

  private:
    void send(Frame frame, TimePoint now);
    void route(std::span<float> frame, TimePoint now);
    void check_devices(TimePoint now);
    void report_metrics(TimePoint now);

    std::shared_ptr<PipelineShared> shared_;
    std::unique_ptr<audio::CaptureStream> capture_;
    FrameLoopSettings settings_;
    SpeechDetector detector_;
    std::optional<SpeechGate> gate_;
    AutomaticGain gain_;
    std::vector<float> pending_;
    bool voice_playing_sent_ = false;
    bool canceller_was_ready_ = false;
    std::uint64_t capture_failures_seen_ = 0;
    std::uint64_t playback_failures_seen_ = 0;
    TimePoint tick_at_;
    TimePoint sample_loss_at_;
    TimePoint metrics_at_;
};

}  // namespace vesk::pipeline
