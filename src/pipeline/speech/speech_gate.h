#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

#include "pipeline/audio_frame.h"
#include "pipeline/speech/speech_detector.h"

namespace vesk::pipeline {

// The economy gate: lets speech through with a little audio before it (pre-roll) and after it (tail),
// and keeps sending while the engine is still answering, so the engine is not billed for silence.
class SpeechGate {
  public:
    enum class Decision : std::uint8_t { Send, Keep };

    SpeechGate(std::chrono::milliseconds pre_roll, std::chrono::milliseconds tail);

    // Send: the caller sends take_queued() in order, then the frame (left untouched). Keep: the frame was
    // moved into the pre-roll queue.
    Decision decide(Frame& frame, TimePoint now, const SpeechDetector& detector,
                    std::optional<TimePoint> last_voiced_translated);
    // The queued frames, oldest first; the queue is left empty.
    std::deque<Frame> take_queued();
    void clear();

    std::size_t queued() const { return queue_.size(); }
    std::size_t max_queued() const { return max_frames_; }
    std::optional<TimePoint> tail_deadline() const { return deadline_; }

  private:
    std::size_t max_frames_;
    std::chrono::milliseconds tail_;
    std::deque<Frame> queue_;
    std::optional<TimePoint> deadline_;
};

}  // namespace vesk::pipeline
