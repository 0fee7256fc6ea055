#pragma once

#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "audio/audio_backend.h"
#include "engines/engine.h"
#include "engines/runtime.h"
#include "pipeline/pipeline_config.h"
#include "pipeline/pipeline_error.h"
#include "pipeline/pipeline_shared.h"

namespace vesk::pipeline {

// Called by a direction's event forwarder with every event before it reaches the run loop.
using EventHook = std::function<void(const PipelineEvent&)>;
// Where a direction's events end up: the run loop's post, or the set's own queue.
using EventSink = std::function<void(DirectedEvent)>;

// One running direction: its shared state, its processing thread, its session driver and its event
// forwarder. Stop (or the destructor) joins and ends all of them; nothing of the direction runs after.
class PipelineHandle {
  public:
    ~PipelineHandle();
    PipelineHandle(const PipelineHandle&) = delete;
    PipelineHandle& operator=(const PipelineHandle&) = delete;

    // Opens the streams, spawns the session driver and starts the processing thread "vesk-pipeline".
    // Events go, after `hook` when one is set later through forward_events, to `run_loop`.
    static std::expected<std::unique_ptr<PipelineHandle>, PipelineError> build(
        Direction direction, const DirectionConfig& config, audio::AudioBackend& backend,
        engines::EnginePtr engine, engines::Runtime& runtime, const PipelineTiming& timing,
        VoiceEstimatorFactory make_estimator, TimeSource& clock = steady_time());

    // Starts the forwarder of this direction's events to the run loop's channel (once).
    void forward_events(EventSink run_loop, EventHook hook);

    Direction direction() const { return shared_->direction; }
    PipelineShared& shared() { return *shared_; }
    std::shared_ptr<PipelineShared> shared_state() const { return shared_; }

    bool set_translating(bool on) { return shared_->set_translating(on, shared_->clock.now()); }
    bool set_muted(bool on) { return shared_->set_muted(on); }
    bool is_translating() const { return shared_->translating.load(); }
    bool is_muted() const { return shared_->muted.load(); }
    void install_phrases(std::shared_ptr<PhraseState> state) { shared_->install_phrases(std::move(state)); }

    void stop();

  private:
    PipelineHandle() = default;

    std::shared_ptr<PipelineShared> shared_;
    engines::Runtime* runtime_ = nullptr;
    std::thread thread_;
    std::shared_ptr<void> driver_cancel_;  // the driver task's cancellation signal
    std::function<void()> cancel_driver_;
    std::future<void> driver_done_;
    EventReceiver<PipelineEvent> own_events_;  // until the forwarder takes it
    std::future<void> forwarder_done_;
    bool stopped_ = false;
};

}  // namespace vesk::pipeline
