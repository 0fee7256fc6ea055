#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

#include "engines/queue.h"
#include "pipeline/audio_frame.h"

namespace vesk::pipeline {

// What happens to each frame the speech gate releases: kept while a session opens, dropped while the engine
// is being reconnected, or pushed without waiting into the open session's input. Guarded by the engine-link
// lock of the direction; never waits.
class EngineLink {
  public:
    enum class State : std::uint8_t { Idle, Buffering, Dropping, Connected };

    struct PushResult {
        enum class Outcome : std::uint8_t { Queued, Sent, Dropped, Late, Closed };
        Outcome outcome = Outcome::Queued;
        bool voiced = false;
        bool left_idle = false;                // the link was Idle: the driver must be woken
        std::uint64_t old_voiced_dropped = 0;  // voiced frames that aged out of the buffer
    };

    explicit EngineLink(std::chrono::milliseconds max_age = std::chrono::milliseconds(2'000))
        : max_age_(max_age) {}

    PushResult push(Frame&& frame, TimePoint now);
    // A session opened: the buffered frames no older than the maximum age go into its input, in order, while
    // it has room; the link becomes Connected. Returns how many were handed over.
    std::size_t connect(engines::Sender<Frame> input, TimePoint now);

    void set_idle();
    void set_buffering();  // with an empty queue
    void set_dropping();

    State state() const { return state_; }
    std::size_t buffered() const { return queue_.size(); }

  private:
    void reset();

    std::chrono::milliseconds max_age_;
    State state_ = State::Idle;
    std::deque<std::pair<TimePoint, Frame>> queue_;
    engines::Sender<Frame> input_;
};

}  // namespace vesk::pipeline
