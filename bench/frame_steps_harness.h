#pragma once

// Runs the real frame steps of an outbound direction (gain, detector with the voice estimator, economy gate,
// engine link) over prepared audio, with an engine session input that the harness drains itself. Time is
// synthetic: frame i happens at i × 20 ms.

#include <memory>
#include <vector>

#include "engines/queue.h"
#include "engines/runtime.h"
#include "pipeline/frame_loop.h"
#include "pipeline/speech/silero_voice_estimator.h"

namespace vesk::bench {

class FrameStepsHarness {
  public:
    // make_estimator null: the detector judges by level alone.
    explicit FrameStepsHarness(bool economy, pipeline::VoiceEstimatorFactory make_estimator =
                                                 &pipeline::make_silero_voice_estimator) {
        auto [events_tx, events_rx] = pipeline::make_event_queue<pipeline::PipelineEvent>();
        events_ = std::move(events_rx);
        shared_ = std::make_shared<pipeline::PipelineShared>(pipeline::Direction::Outbound, "en-US",
                                                             std::move(events_tx), nullptr,
                                                             pipeline::PipelineTiming{});
        shared_->translating.store(true);
        auto [tx, rx] = engines::make_queue<pipeline::Frame>(runtime_.executor(), 4096);
        input_ = std::move(rx);
        shared_->link.lock()->connect(std::move(tx), pipeline::TimePoint{});
        pipeline::FrameLoopSettings settings;
        if (economy) {
            settings.economy_tail = std::chrono::milliseconds(500);
        }
        if (make_estimator) {
            settings.estimator = make_estimator();
        }
        settings.end_frames = 25;
        loop_ = std::make_unique<pipeline::FrameLoop>(shared_, nullptr, std::move(settings));
    }

    // Frame steps of frame `index`; the frame is changed in place.
    void step(std::vector<float>& frame, std::size_t index) {
        loop_->process_frame(frame, pipeline::TimePoint{} + index * kFrameDuration);
    }

    // Frames the engine got since the last call.
    std::size_t drain() {
        std::size_t n = 0;
        while (input_.try_receive()) {
            ++n;
        }
        while (events_.try_receive()) {
        }
        return n;
    }

  private:
    engines::Runtime runtime_{1};
    pipeline::EventReceiver<pipeline::PipelineEvent> events_;
    std::shared_ptr<pipeline::PipelineShared> shared_;
    engines::Receiver<pipeline::Frame> input_;
    std::unique_ptr<pipeline::FrameLoop> loop_;
};

}  // namespace vesk::bench
