/*
 * Builds the directions of a run in stages, so that a bad setup is refused before any direction is
 * built. The start edits its own copy of the configuration, resolves the devices, runs the
 * conflict check, then builds the outbound direction before the inbound one, because the interrupt
 * hook and the echo canceller attach to an outbound direction that already exists. Both directions
 * send their events to one sink, either the caller's or a queue read through events(). Teardown
 * goes the opposite way, and a failed inbound build takes the outbound direction down with it.
 */
#include "pipeline/pipeline_set.h"

#include <vector>

#include <fmt/format.h>

#include "audio/device_matching.h"

namespace vesk::pipeline {

std::optional<std::string> find_device_conflict(std::span<const ResolvedDirection> directions) {
    for (std::size_t i = 0; i < directions.size(); ++i) {
        // Starting at i also pairs a direction with itself: one that plays into the cable it
        // captures would hear its own output.
        for (std::size_t j = i; j < directions.size(); ++j) {
            const auto& x = directions[i];
            const auto& y = directions[j];
            if (audio::is_other_end_of_same_cable(x.playback, y.capture)) {
                return fmt::format(
                    "a {} toca em \"{}\" e {} \"{}\", que é o outro lado do mesmo cabo: o áudio voltaria "
                    "para o VESK",
                    label(x.direction), x.playback.name, fmt::format("a {} captura", label(y.direction)),
                    y.capture.name);
            }
            // The id checks below would compare a device with itself here and report a false
            // conflict.
            if (i == j) {
                continue;
            }
            if (x.capture.id == y.capture.id) {
                return fmt::format("a {} e a {} capturam o mesmo dispositivo \"{}\"", label(x.direction),
                                   label(y.direction), x.capture.name);
            }
            if (x.playback.id == y.playback.id) {
                return fmt::format("a {} e a {} tocam no mesmo dispositivo \"{}\"", label(x.direction),
                                   label(y.direction), x.playback.name);
            }
        }
    }
    return std::nullopt;
}

std::expected<PipelineSet, PipelineError> PipelineSet::start(
    const PipelineConfig& given, audio::AudioBackend& backend, engines::EnginePtr outbound_engine,
    engines::EnginePtr inbound_engine, engines::Runtime& runtime, const StartExtensions& extensions) {
    const bool listen_only = given.mode == DirectionMode::ListenOnly;
    // Listen-only builds no outbound direction, so without an inbound one there would be nothing
    // to run.
    if (listen_only && !given.inbound) {
        return std::unexpected(
            PipelineError::routing("\"só ouvir\" precisa da entrada (a voz do outro lado)"));
    }
    // Copied because the two directions get linked below; the caller's configuration stays as
    // given.
    PipelineConfig config = given;
    if (config.inbound) {
        config.inbound->start_translating = config.outbound.start_translating;
        if (config.echo != EchoProtection::None && !listen_only) {
            // One gate shared by both: the inbound direction arms it for as long as its voiced
            // audio is heard, and the outbound one is given the same gate to obey.
            auto gate = std::make_shared<EchoGate>(extensions.clock->now());
            config.inbound->echo_gate_to_arm = gate;
            config.outbound.echo_gate_to_obey = gate;
        }
    }

    // The pointers refer into the local config, which outlives this list.
    std::vector<std::pair<Direction, const DirectionConfig*>> active;
    if (!listen_only) {
        active.emplace_back(Direction::Outbound, &config.outbound);
    }
    if (config.inbound) {
        active.emplace_back(Direction::Inbound, &*config.inbound);
    }
    std::vector<ResolvedDirection> resolved;
    for (const auto& [direction, dc] : active) {
        auto capture = backend.resolve(audio::DeviceKind::Capture, dc->capture_device);
        if (!capture) {
            return std::unexpected(PipelineError::from_audio(capture.error()));
        }
        auto playback = backend.resolve(audio::DeviceKind::Playback, dc->playback_device);
        if (!playback) {
            return std::unexpected(PipelineError::from_audio(playback.error()));
        }
        resolved.push_back(ResolvedDirection{direction, std::move(*capture), std::move(*playback)});
    }
    if (auto conflict = find_device_conflict(resolved)) {
        return std::unexpected(PipelineError::routing(std::move(*conflict)));
    }

    PipelineSet set;
    auto [run_tx, run_rx] = make_event_queue<DirectedEvent>();
    set.events_ = std::move(run_rx);
    // The lambda keeps its own copy of the sender, so the queue's sending end lives on after start
    // returns.
    const EventSink sink = extensions.event_sink
                               ? extensions.event_sink
                               : EventSink([run_tx](DirectedEvent e) { run_tx.send(std::move(e)); });

    if (!listen_only) {
        auto built =
            PipelineHandle::build(Direction::Outbound, config.outbound, backend, outbound_engine, runtime,
                                  config.timing, config.make_voice_estimator, *extensions.clock);
        if (!built) {
            return std::unexpected(built.error());  // nothing else was built
        }
        set.outbound_ = std::move(*built);
        set.outbound_->forward_events(sink, nullptr);
    }
    if (config.inbound) {
        // Without an engine of its own, the inbound direction shares the outbound one.
        auto built = PipelineHandle::build(Direction::Inbound, *config.inbound, backend,
                                           inbound_engine ? inbound_engine : outbound_engine, runtime,
                                           config.timing, config.make_voice_estimator, *extensions.clock);
        if (!built) {
            // The outbound direction is already running by now and must end before the error is
            // returned.
            set.stop();
            return std::unexpected(built.error());
        }
        set.inbound_ = std::move(*built);
        EventHook hook;
        // The hook acts on the outbound state, so it is made only when that direction was built;
        // it gets shared ownership of that state, not a pointer to the handle.
        if (config.interrupt != InterruptMode::Off && set.outbound_ && extensions.make_interrupt_hook) {
            hook = extensions.make_interrupt_hook(config.interrupt, set.outbound_->shared_state());
        }
        set.inbound_->forward_events(sink, std::move(hook));
    }
    if (config.echo == EchoProtection::GateAndCanceller && set.outbound_ && set.inbound_ &&
        extensions.make_echo_canceller) {
        // The tap is taken in an inner scope so that the inbound playback lock is released before
        // the canceller is made and the outbound canceller lock is taken. With no stream or no
        // tap, the set runs without a canceller.
        std::unique_ptr<audio::TapReader> tap;
        {
            auto& in = set.inbound_->shared();
            const auto playback = in.playback.lock();
            if (*playback) {
                tap = (*playback)->take_tap();
            }
        }
        if (tap) {
            auto canceller = extensions.make_echo_canceller(std::move(tap));
            auto& out = set.outbound_->shared();
            *out.canceller.lock() = std::move(canceller);
        }
    }
    return set;
}

// Stops the old directions first: plain member assignment would replace outbound_ before inbound_,
// destroying the outbound direction while the inbound hook could still act on it.
PipelineSet& PipelineSet::operator=(PipelineSet&& other) noexcept {
    if (this != &other) {
        stop();
        outbound_ = std::move(other.outbound_);
        inbound_ = std::move(other.inbound_);
        events_ = std::move(other.events_);
    }
    return *this;
}

PipelineSet::~PipelineSet() {
    stop();
}

// Each handle is reset once stopped, so a second call, or the destructor after an explicit stop,
// finds nothing to do. A moved-from set is empty in the same way.
void PipelineSet::stop() {
    // Inbound first: its forwarder may hold a hook acting on the outbound direction.
    if (inbound_) {
        inbound_->stop();
        inbound_.reset();
    }
    if (outbound_) {
        outbound_->stop();
        outbound_.reset();
    }
}

}  // namespace vesk::pipeline
