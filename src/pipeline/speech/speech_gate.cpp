/*
 * Decides frame by frame whether audio goes out now or waits in a bounded queue that becomes the
 * lead-in to the next speech. Detected speech keeps moving a deadline forward; after it, frames
 * still go out while the deadline lies ahead or translated voice was heard recently.
 */
#include "pipeline/speech/speech_gate.h"

namespace vesk::pipeline {

namespace {
// Translated voice closer together than this is one answer still under way.
constexpr std::chrono::milliseconds kAnswerGap{800};
}  // namespace

// The division drops a partial frame: with 20 ms frames, a pre-roll of 310 ms keeps 15.
SpeechGate::SpeechGate(std::chrono::milliseconds pre_roll, std::chrono::milliseconds tail)
    : max_frames_(static_cast<std::size_t>(pre_roll / kFrameDuration)), tail_(tail) {}

SpeechGate::Decision SpeechGate::decide(Frame& frame, TimePoint now, const SpeechDetector& detector,
                                        std::optional<TimePoint> last_voiced_translated) {
    // Loudness the estimator has not confirmed goes out for its first 20 frames (400 ms), but
    // earns no tail.
    const bool pending_noise = detector.has_estimator() && detector.loud_episode() &&
                               detector.loud_episode_length() <= SpeechDetector::kLoudEpisodeGraceFrames;
    if (detector.in_speech() || pending_noise) {
        if (detector.in_speech()) {
            deadline_ = now + tail_;
        }
        return Decision::Send;
    }
    const bool recent = last_voiced_translated && now - *last_voiced_translated < kAnswerGap;
    if (deadline_) {
        if (recent || now < *deadline_) {
            return Decision::Send;
        }
    } else if (recent) {
        return Decision::Send;
    }
    queue_.push_back(std::move(frame));
    // With a limit of 0, the frame just added is dropped at once.
    while (queue_.size() > max_frames_) {
        queue_.pop_front();
    }
    return Decision::Keep;
}

std::deque<Frame> SpeechGate::take_queued() {
    std::deque<Frame> out;
    out.swap(queue_);
    return out;
}

void SpeechGate::clear() {
    queue_.clear();
    deadline_.reset();
}

}  // namespace vesk::pipeline
