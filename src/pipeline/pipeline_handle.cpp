/*
 * Runs one direction from start to stop. build() opens both devices, starts the session driver as
 * a coroutine on the runtime and the frame loop on a thread of its own, and joins them through one
 * PipelineShared. Events emitted through it pass along a queue that forward_events() drains into
 * the run loop's sink. stop() ends these parts in a fixed order and waits for each; the destructor
 * calls it, so dropping a handle also ends its thread and driver.
 */
#include "pipeline/pipeline_handle.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <system_error>

#include "audio/audio_priority.h"
#include "pipeline/frame_loop.h"
#include "pipeline/session_driver.h"
#include "platform/thread_name.h"

namespace vesk::pipeline {

namespace {

using namespace std::chrono_literals;

const audio::StreamOptions kCaptureOptions{.buffer = 100ms, .fill_target = 20ms};
const audio::StreamOptions kPlaybackOptions{.buffer = 40ms, .fill_target = 20ms};

// Ends when receive() yields nothing, which stop() brings about with end_events().
asio::awaitable<void> forward(EventReceiver<PipelineEvent> events, EventSink run_loop, Direction direction,
                              EventHook hook) {
    while (auto event = co_await events.receive()) {
        if (hook) {
            // The hook sees the event first, because the next call moves it away.
            hook(*event);
        }
        run_loop(DirectedEvent{direction, std::move(*event)});
    }
}

// The driver object lives in the coroutine frame (parameters are copied into it).
asio::awaitable<void> drive(std::shared_ptr<SessionDriver> driver) {
    co_await driver->run();
}

}  // namespace

// Devices come first, so a failure to open one returns before any coroutine or thread of this
// direction exists.
std::expected<std::unique_ptr<PipelineHandle>, PipelineError> PipelineHandle::build(
    Direction direction, const DirectionConfig& config, audio::AudioBackend& backend,
    engines::EnginePtr engine, engines::Runtime& runtime, const PipelineTiming& timing,
    VoiceEstimatorFactory make_estimator, TimeSource& clock) {
    auto capture = backend.open_capture(config.capture_device, kCaptureOptions);
    if (!capture) {
        return std::unexpected(PipelineError::from_audio(capture.error()));
    }
    auto playback = backend.open_playback(config.playback_device, kPlaybackOptions);
    if (!playback) {
        return std::unexpected(PipelineError::from_audio(playback.error()));
    }
    (*playback)->set_policy(config.start_translating ? audio::PlayoutPolicy::translating()
                                                     : audio::PlayoutPolicy::pass_through());

    std::unique_ptr<PipelineHandle> handle(new PipelineHandle());
    handle->runtime_ = &runtime;
    auto [events_tx, events_rx] = make_event_queue<PipelineEvent>();
    handle->own_events_ = std::move(events_rx);
    auto shared = std::make_shared<PipelineShared>(direction, config.language, std::move(events_tx),
                                                   std::move(*playback), timing, clock);
    shared->translating.store(config.start_translating);
    shared->connect_at_start.store(config.connect_at_start);
    shared->echo_gate_to_arm = config.echo_gate_to_arm;
    // Set before the driver and the loop start, so neither sees the link in its initial state when
    // a connection is wanted.
    if (config.connect_at_start || config.start_translating) {
        shared->link.lock()->set_buffering();
    }
    handle->shared_ = shared;

    // The driver runs on its own strand so that cancelling it is ordered with its own steps.
    auto strand = asio::make_strand(runtime.executor());
    auto signal = std::make_shared<asio::cancellation_signal>();
    // Fulfilled however the driver ends, by return or exception, so a driver that threw does not
    // leave stop() waiting.
    auto done = std::make_shared<std::promise<void>>();
    handle->driver_done_ = done->get_future();
    auto driver = std::make_shared<SessionDriver>(shared, std::move(engine));
    asio::co_spawn(strand, drive(std::move(driver)),
                   asio::bind_cancellation_slot(signal->slot(),
                                                [done](const std::exception_ptr&) { done->set_value(); }));
    handle->cancel_driver_ = [strand, signal] {
        asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
    };

    shared->emit(PipelineEvent::TranslatingChanged(config.start_translating));

    FrameLoopSettings settings;
    settings.echo_gate_to_obey = config.echo_gate_to_obey;
    settings.gate_pre_roll = config.gate_pre_roll;
    settings.economy_tail = config.economy_tail;
    settings.max_gain_db = config.max_gain_db;
    settings.automatic_gain = config.automatic_gain;
    settings.pass_original_while_unavailable = config.pass_original_while_unavailable;
    settings.end_frames = vad_end_frames_from_env();
    if (config.neural_detector && make_estimator) {
        settings.estimator = make_estimator();
    }
    auto loop = std::make_unique<FrameLoop>(shared, std::move(*capture), std::move(settings));
    try {
        handle->thread_ = std::thread([loop = std::move(loop), raise = config.raise_priority] {
            platform::name_this_thread("vesk-pipeline");
            if (raise) {
                audio::raise_audio_thread();  // its 20 ms frame deadline is as tight as the streams'
            }
            loop->run();
        });
    } catch (const std::system_error& e) {
        // The driver has already been started at this point; stop() cancels it and waits. The
        // thread was never created, so the join is skipped.
        handle->stop();
        return std::unexpected(PipelineError::from_audio(
            audio::AudioError::backend(std::string("não foi possível iniciar a thread: ") + e.what())));
    }
    return handle;
}

void PipelineHandle::forward_events(EventSink run_loop, EventHook hook) {
    // One forwarder per handle: own_events_ is moved into it, so a second call would have no queue
    // to read.
    if (forwarder_done_.valid() || stopped_) {
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    forwarder_done_ = done->get_future();
    // On a strand: the queue's wake-up hands its permit over on the waiting task's executor.
    asio::co_spawn(asio::make_strand(runtime_->executor()),
                   forward(std::move(own_events_), std::move(run_loop), shared_->direction, std::move(hook)),
                   [done](const std::exception_ptr&) { done->set_value(); });
}

void PipelineHandle::stop() {
    if (stopped_) {
        return;
    }
    stopped_ = true;
    // The flag goes up before the wake-up, so a driver roused by it finds the flag set.
    shared_->stopping.store(true);
    shared_->wake_driver();
    if (thread_.joinable()) {
        thread_.join();  // the loop sees the flag within one read time-out (on the direction's clock)
    }
    {
        shared_->link.lock()->set_idle();
    }
    if (cancel_driver_) {
        cancel_driver_();
        // Blocks until the driver has ended on the runtime, so stop() called from the runtime's
        // sole thread would never return.
        driver_done_.wait();
    }
    // The driver and the loop are finished, so neither can still play or emit; ending the queue
    // only now lets the forwarder deliver what they left.
    shared_->close_playback();
    shared_->end_events();
    if (forwarder_done_.valid()) {
        // The sink and the hook run inside the forwarder, so neither may call stop(): it would
        // wait for itself.
        forwarder_done_.wait();
    }
}

PipelineHandle::~PipelineHandle() {
    stop();
}

}  // namespace vesk::pipeline
