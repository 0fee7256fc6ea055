#pragma once

#include <expected>
#include <functional>
#include <memory>

#include "audio/audio_backend.h"
#include "audio/tap_reader.h"
#include "engines/engine.h"
#include "engines/runtime.h"
#include "pipeline/echo/echo_canceller.h"
#include "pipeline/pipeline_config.h"
#include "pipeline/pipeline_error.h"
#include "pipeline/pipeline_handle.h"

namespace vesk::pipeline {

// Pieces that later stages plug into the start: the interruption of the user's translated voice while
// the other side speaks, and the echo canceller fed by what the headphones play. Absent: not used.
struct StartExtensions {
    std::function<EventHook(InterruptMode mode, std::shared_ptr<PipelineShared> outbound)>
        make_interrupt_hook;
    std::function<std::unique_ptr<EchoCanceller>(std::unique_ptr<audio::TapReader> reference)>
        make_echo_canceller;
    // Each event straight to the run loop (one hop, no thread in between); absent: the set's events().
    EventSink event_sink;
    // What both directions take their time from.
    TimeSource* clock = &steady_time();
};

// Both directions of a run and the run loop's end of their events. Stopping (or destroying) the set stops
// the inbound direction, then the outbound one.
class PipelineSet {
  public:
    static std::expected<PipelineSet, PipelineError> start(
        const PipelineConfig& config, audio::AudioBackend& backend, engines::EnginePtr outbound_engine,
        engines::EnginePtr inbound_engine, engines::Runtime& runtime, const StartExtensions& extensions = {});

    PipelineSet(PipelineSet&&) noexcept = default;
    PipelineSet& operator=(PipelineSet&& other) noexcept;
    ~PipelineSet();

    PipelineHandle* outbound() { return outbound_.get(); }
    PipelineHandle* inbound() { return inbound_.get(); }
    EventReceiver<DirectedEvent>& events() { return events_; }

    void stop();

  private:
    PipelineSet() = default;

    std::unique_ptr<PipelineHandle> outbound_;
    std::unique_ptr<PipelineHandle> inbound_;
    EventReceiver<DirectedEvent> events_;
};

// The routing checks of the start on resolved devices: a direction playing into the cable another (or
// the same) direction captures, two directions capturing or playing on one device. The message of the
// first conflict found.
struct ResolvedDirection {
    Direction direction;
    audio::DeviceInfo capture;
    audio::DeviceInfo playback;
};
std::optional<std::string> find_device_conflict(std::span<const ResolvedDirection> directions);

}  // namespace vesk::pipeline
