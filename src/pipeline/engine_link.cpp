/*
 * Routes each frame by the link's state: queued with its arrival time, dropped, or sent straight
 * to the session's input. The first push on an idle link starts buffering, and `connect` later
 * empties that queue into the new input. Each state change goes through `reset`, so no frame or
 * input of the previous state survives it.
 */
#include "pipeline/engine_link.h"

namespace vesk::pipeline {

EngineLink::PushResult EngineLink::push(Frame&& frame, TimePoint now) {
    PushResult result;
    result.voiced = is_voiced(frame);
    // Runs before the switch, so the frame that wakes the link is itself queued, voiced or not.
    if (state_ == State::Idle) {
        set_buffering();
        result.left_idle = true;
    }
    switch (state_) {
        case State::Idle:
        case State::Buffering:
            // With a maximum age of 2000 ms, a frame that is exactly 2000 ms old stays and one of
            // 2001 ms goes.
            while (!queue_.empty() && now - queue_.front().first > max_age_) {
                if (is_voiced(queue_.front().second)) {
                    ++result.old_voiced_dropped;
                }
                queue_.pop_front();
            }
            queue_.emplace_back(now, std::move(frame));
            result.outcome = PushResult::Outcome::Queued;
            break;
        case State::Dropping:
            result.outcome = PushResult::Outcome::Dropped;
            break;
        case State::Connected:
            switch (input_.try_send(std::move(frame))) {
                case engines::SendResult::Sent:
                    result.outcome = PushResult::Outcome::Sent;
                    break;
                case engines::SendResult::Full:
                    // A full input leaves the link Connected and the frame is not queued for
                    // another try.
                    result.outcome = PushResult::Outcome::Late;
                    break;
                case engines::SendResult::Closed:
                    result.outcome = PushResult::Outcome::Closed;
                    break;
            }
            break;
    }
    return result;
}

std::size_t EngineLink::connect(engines::Sender<Frame> input, TimePoint now) {
    std::size_t handed = 0;
    if (state_ == State::Buffering) {
        bool room = true;
        for (auto& [arrived, frame] : queue_) {
            if (!room || now - arrived > max_age_) {
                continue;
            }
            if (input.try_send(std::move(frame)) == engines::SendResult::Sent) {
                ++handed;
            } else {
                // After one refusal the later frames are skipped too, so the session gets no gap
                // in the middle of the speech.
                room = false;
            }
        }
    }
    // Must precede the assignment of `input_`, which it clears; frames not handed over are
    // discarded here.
    reset();
    state_ = State::Connected;
    input_ = std::move(input);
    return handed;
}

void EngineLink::reset() {
    queue_.clear();
    input_.reset();
}

void EngineLink::set_idle() {
    reset();
    state_ = State::Idle;
}

void EngineLink::set_buffering() {
    reset();
    state_ = State::Buffering;
}

void EngineLink::set_dropping() {
    reset();
    state_ = State::Dropping;
}

}  // namespace vesk::pipeline
