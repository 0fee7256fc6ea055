/*
 * Drives one direction's audio from capture to output: run() reads, cuts what has piled up into
 * frames, hands each to process_frame() and finishes every round with after_read(). A frame is
 * cleaned in place first, then judged for speech, then routed, so the detector and the engine work
 * on the same samples. Utterance times go to the metrics and the phrase player, and events go out
 * through the shared state. Frame counts and clock readings carry the timing, so a frame is
 * silenced rather than skipped.
 */
#include "pipeline/frame_loop.h"

#include <algorithm>

#include <fmt/format.h>

namespace vesk::pipeline {

namespace {
using namespace std::chrono_literals;
// The detector reports an onset only after speech has begun, so starts are dated two frames back:
// 40 ms with 20 ms frames.
constexpr auto kOnsetBackdate = 2 * kFrameDuration;
}  // namespace

// Member order matters here: settings_ is filled first, then detector_ takes the estimator out of
// it, so settings_.estimator is null from then on.
FrameLoop::FrameLoop(std::shared_ptr<PipelineShared> shared, std::unique_ptr<audio::CaptureStream> capture,
                     FrameLoopSettings settings)
    : shared_(std::move(shared)),
      capture_(std::move(capture)),
      settings_(std::move(settings)),
      detector_(std::move(settings_.estimator), settings_.end_frames),
      gain_(settings_.max_gain_db) {
    // Without an economy tail gate_ stays empty and route() sends every frame that reaches that
    // step.
    if (settings_.economy_tail) {
        gate_.emplace(settings_.gate_pre_roll, *settings_.economy_tail);
    }
    pending_.reserve(8 * kFrameSamples);
    const TimePoint now = shared_->clock.now();
    tick_at_ = now + shared_->timing.tick_interval;
    sample_loss_at_ = now + shared_->timing.sample_loss_interval;
    metrics_at_ = now + shared_->timing.metrics_interval;
}

// The stopping flag is looked at once per round, so a stop takes effect after the current read and
// its whole frames. A read error is reported and ends the loop for good.
void FrameLoop::run() {
    while (!shared_->stopping.load()) {
        auto read = capture_->read(pending_, shared_->timing.capture_read_timeout);
        if (!read) {
            shared_->emit(PipelineEvent::Error("microfone: " + read.error().display_text()));
            return;
        }
        // With two and a half frames pending, two are processed and the half stays for the next
        // read to complete. The erase waits until after the loop because each span points into
        // pending_.
        std::size_t offset = 0;
        while (pending_.size() - offset >= kFrameSamples) {
            process_frame(std::span<float>(pending_.data() + offset, kFrameSamples), shared_->clock.now());
            offset += kFrameSamples;
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset));
        after_read(shared_->clock.now());
    }
}

void FrameLoop::process_frame(std::span<float> frame, TimePoint now) {
    bool canceller_ready = false;
    bool have_canceller = false;
    {
        // The canceller is used under its lock, which is released before the later steps. The
        // pointer inside may be empty, which counts as not ready.
        const auto canceller = shared_->canceller.lock();
        if (*canceller) {
            have_canceller = true;
            const auto status = (*canceller)->process(frame, capture_ ? capture_->latency() : std::nullopt);
            canceller_ready = status.ready;
            // Only a change of readiness is stored and announced. The remembered value starts as
            // false, so a canceller that is still learning at first causes no notice.
            if (status.ready != canceller_was_ready_) {
                canceller_was_ready_ = status.ready;
                shared_->canceller_ready.store(status.ready);
                shared_->emit(PipelineEvent::Notice(
                    status.ready
                        ? fmt::format("cancelamento de eco pronto (ERLE {:.1f} dB): fala dupla liberada",
                                      status.erle_db.value_or(0.0))
                        : fmt::format("o eco da sala voltou a passar (ERLE {:.1f} dB): a trava de eco volta "
                                      "até o cancelamento reaprender a sala",
                                      status.erle_db.value_or(0.0))));
            }
        }
    }
    // The echo gate stands in only while no canceller is ready. The canceller has already been
    // given the real samples by then, and zeros keep the frame's length, so the detector's frame
    // count goes on.
    if ((!have_canceller || !canceller_ready) && settings_.echo_gate_to_obey &&
        settings_.echo_gate_to_obey->is_closed(now)) {
        std::fill(frame.begin(), frame.end(), 0.0f);
    }
    if (settings_.automatic_gain) {
        gain_.process(frame);
    }

    // The detector runs even with translation off; only the onset depends on the flag. An end is
    // handled either way, so speech begun before the switch is still closed, and the metrics
    // ignore an end that has no open utterance.
    const bool translating = shared_->translating.load();
    switch (detector_.process(frame)) {
        case SpeechChange::Onset:
            if (translating) {
                const TimePoint start = now - kOnsetBackdate;
                shared_->metrics.lock()->utterance_start(start, now);
                if (auto phrases = shared_->phrases()) {
                    phrases->utterance_start(start);
                }
                shared_->emit(PipelineEvent::SpeechStarted());
            }
            break;
        case SpeechChange::End: {
            // An end is recognised only after the detector's closing frames, so it is dated back
            // by them: with 25 frames of 20 ms, an end seen at 5000 ms is recorded as 4500 ms.
            const TimePoint end = now - detector_.end_frames() * kFrameDuration;
            shared_->metrics.lock()->utterance_end(end);
            if (auto phrases = shared_->phrases()) {
                phrases->utterance_end(end);
            }
            shared_->emit(PipelineEvent::SpeechEnded());
            break;
        }
        case SpeechChange::NoChange:
            break;
    }
    route(frame, now);
}

// The order of the checks decides: translation off plays the original even when muted, and mute
// comes before the fallback, so a muted voice is not passed on while the engine is away.
void FrameLoop::route(std::span<float> frame, TimePoint now) {
    if (!shared_->translating.load()) {
        shared_->play(frame, now);
        return;
    }
    if (shared_->muted.load()) {
        // Audio held from before the mute must not go out as pre-roll once the mute is lifted.
        if (gate_) {
            gate_->clear();
        }
        return;
    }
    if (settings_.pass_original_while_unavailable && !shared_->is_connected()) {
        // exchange() returns the previous value, so one outage gives one notice however many
        // frames pass. The store further down arms it again.
        if (!shared_->engine_unavailable_reported.exchange(true)) {
            shared_->emit(
                PipelineEvent::Notice("motor indisponível: passando a voz original até ele voltar"));
        }
        shared_->play(frame, now);
        return;
    }
    shared_->engine_unavailable_reported.store(false);
    Frame owned(frame.begin(), frame.end());
    if (!gate_) {
        send(std::move(owned), now);
        return;
    }
    if (gate_->decide(owned, now, detector_, shared_->last_voiced_translated()) ==
        SpeechGate::Decision::Send) {
        // The held frames come before the current one, so they go first to keep the speech in
        // order. They all carry the current time, not the time they were captured.
        for (auto& queued : gate_->take_queued()) {
            send(std::move(queued), now);
        }
        send(std::move(owned), now);
    }
}

// The voiced test has to come before the move, which gives the samples away.
void FrameLoop::send(Frame frame, TimePoint now) {
    if (is_voiced(frame)) {
        shared_->set_last_voiced_capture_sent(now);
    }
    shared_->send_to_engine(std::move(frame), now);
}

// Runs after every successful read, even one that completed no frame, so the timers and the
// indicator do not depend on whole frames.
void FrameLoop::after_read(TimePoint now) {
    if (auto phrases = shared_->phrases(); phrases && shared_->translating.load()) {
        phrases->check_and_play(*shared_, now);
    }
    shared_->cut_if_due(now);
    bool playing = false;
    if (shared_->translating.load() && !shared_->muted.load()) {
        const auto until = shared_->playing_until();
        playing = until && now < *until;
    }
    if (playing != voice_playing_sent_) {
        voice_playing_sent_ = playing;
        shared_->emit(PipelineEvent::VoicePlaying(playing));
    }
    // The next time is counted from now, not from the missed one, so a delay causes one late check
    // and no burst: due at 10.0 s but run at 12.5 s, a 1 s timer is next due at 13.5 s.
    if (now >= tick_at_) {
        tick_at_ = now + shared_->timing.tick_interval;
        shared_->metrics.lock()->tick(now);
    }
    if (now >= metrics_at_) {
        metrics_at_ = now + shared_->timing.metrics_interval;
        report_metrics(now);
    }
    if (now >= sample_loss_at_) {
        sample_loss_at_ = now + shared_->timing.sample_loss_interval;
        check_devices(now);
    }
}

// Playback figures are fetched before the metrics lock is taken, which then lasts only while the
// snapshot is built. The result is const and shared, so receivers can hold it without copying.
void FrameLoop::report_metrics(TimePoint) {
    const auto capture_stats = capture_->stats();
    shared_->capture_failures.store(capture_stats.device_failures);
    const auto playback_stats = shared_->playback_stats();
    std::shared_ptr<const MetricsSnapshot> snapshot;
    snapshot = std::make_shared<const MetricsSnapshot>(
        shared_->metrics.lock()->snapshot(playback_stats, capture_stats.device_failures));
    shared_->emit(PipelineEvent::Metrics(std::move(snapshot)));
}

// The failure counters only matter against the values seen last time: a rise from 2 to 5 between
// checks gives one error event, not three. The sample-loss event goes out at every check.
void FrameLoop::check_devices(TimePoint) {
    const auto capture_stats = capture_->stats();
    const auto playback_stats = shared_->playback_stats();
    if (capture_stats.device_failures > capture_failures_seen_) {
        shared_->emit(PipelineEvent::Error("o microfone caiu e foi reaberto (ou está sendo reaberto)"));
    }
    if (playback_stats.device_failures > playback_failures_seen_) {
        shared_->emit(PipelineEvent::Error("a saída de áudio caiu e foi reaberta (ou está sendo reaberta)"));
    }
    capture_failures_seen_ = capture_stats.device_failures;
    playback_failures_seen_ = playback_stats.device_failures;
    shared_->capture_failures.store(capture_stats.device_failures);
    shared_->emit(PipelineEvent::SampleLoss(capture_stats, playback_stats));
}

}  // namespace vesk::pipeline
