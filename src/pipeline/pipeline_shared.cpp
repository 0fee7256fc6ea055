/*
 * Carries out the operations on one direction's state that several threads share: playing audio,
 * feeding the engine, and switching translation, mute and the pending cut. The switches flip an
 * atomic flag first and then clear the stream under the playback lock, while the writers check the
 * flag again under that lock, so no late chunk survives a switch. Turning translation on may also
 * retire the current session by raising session_generation, which the session driver compares with
 * the value it noted when opening. Metrics may be locked while playback is held, so the playback
 * lock must not be requested while holding metrics.
 */
#include "pipeline/pipeline_shared.h"

namespace vesk::pipeline {

namespace {
using namespace std::chrono_literals;
// How far back voiced translation and voiced capture count as recent when translation is switched
// on; see set_translating.
constexpr auto kRecentTranslation = 800ms;
constexpr auto kRecentCapture = 6s;
}  // namespace

PipelineShared::PipelineShared(Direction d, std::string lang, EventSender<PipelineEvent> events,
                               std::unique_ptr<audio::PlaybackStream> stream, const PipelineTiming& t,
                               TimeSource& time_source)
    : direction(d),
      language(std::move(lang)),
      timing(t),
      clock(time_source),
      playback(std::move(stream)),
      link(EngineLink(t.buffer_max_age)),
      events_(std::move(events)) {}

void PipelineShared::play(std::span<const float> samples, TimePoint now, PlaySource source) {
    if (muted.load()) {
        return;
    }
    // Computed before taking the lock, to hold the stream no longer than needed.
    const bool voiced = is_voiced(samples);
    const auto out = playback.lock();
    // Again under the lock: a mute or a switch-off flips its flag first and then clears the stream under
    // this lock, so a chunk that passed a check made before would otherwise land after the clear.
    if (!*out || muted.load() || (source == PlaySource::Translated && !translating.load())) {
        return;
    }
    if (!write_ok((*out)->write(samples))) {
        return;
    }
    if (!voiced) {
        return;
    }
    // Read after the write, so heard_at marks when the queue, this chunk included, has been heard
    // out. With 300 ms queued it is now + 300 ms + kOutputLatency.
    const TimePoint heard_at = now + (*out)->queued_duration() + kOutputLatency;
    if (translating.load()) {
        *playing_until_.lock() = heard_at;
    }
    if (echo_gate_to_arm) {
        echo_gate_to_arm->arm(heard_at);
    }
}

void PipelineShared::play_cue(std::span<const float> samples, TimePoint now) {
    if (muted.load()) {
        return;
    }
    const bool voiced = is_voiced(samples);
    const auto out = playback.lock();
    if (!*out || muted.load()) {
        return;
    }
    // The write comes first in the condition because it must happen, and its failure be counted,
    // even for a silent cue or without a gate.
    if (!write_ok((*out)->play_cue(samples)) || !voiced || !echo_gate_to_arm) {
        return;
    }
    // A cue starts at the next device request, ahead of anything queued.
    echo_gate_to_arm->arm(now + samples_duration(samples.size()) + kOutputLatency);
}

// The exchange lets just the first failure of a streak emit an event, while each one is counted:
// three failed writes in a row add 3 to output_failures and send one error. A success re-arms the
// report.
bool PipelineShared::write_ok(const std::expected<void, audio::AudioError>& written) {
    if (!written) {
        ++metrics.lock()->output_failures;
        if (!output_error_reported.exchange(true)) {
            emit(PipelineEvent::Error("saída de áudio: " + written.error().display_text()));
        }
        return false;
    }
    output_error_reported.store(false);
    return true;
}

void PipelineShared::send_to_engine(Frame frame, TimePoint now) {
    EngineLink::PushResult result;
    // The link lock lasts for this statement alone, so the metrics lock, the event and the wake-up
    // below happen without it.
    result = link.lock()->push(std::move(frame), now);
    const bool late = result.outcome == EngineLink::PushResult::Outcome::Late;
    const bool dropped = result.outcome == EngineLink::PushResult::Outcome::Dropped;
    // Late and dropped frames are counted only when voiced, as losing silence costs no speech; the
    // notice below is sent for any late frame.
    if (result.old_voiced_dropped > 0 || (result.voiced && (late || dropped))) {
        const auto m = metrics.lock();
        m->dropped_old += result.old_voiced_dropped;
        if (result.voiced && late) {
            ++m->dropped_late;
        }
        if (result.voiced && dropped) {
            ++m->dropped_reconnecting;
        }
    }
    if (late) {
        emit(PipelineEvent::Notice("motor atrasado: frame descartado"));
    }
    // The driver sleeps while the link is idle, so the frame that ends the idle state has to wake
    // it to open a session.
    if (result.left_idle) {
        wake_driver();
    }
}

bool PipelineShared::is_connected() const {
    return link.lock()->state() == EngineLink::State::Connected;
}

bool PipelineShared::set_translating(bool on, TimePoint now) {
    // The exchange makes one caller the owner of each change; a repeated request returns here with
    // no event and no session renewal.
    const bool previous = translating.exchange(on);
    if (previous == on) {
        return previous;
    }
    if (on) {
        if (const auto out = playback.lock(); *out) {
            (*out)->set_policy(audio::PlayoutPolicy::translating());
        }
        // Speech made before the switch, or its translation still arriving, must never be heard: start
        // over with a fresh session.
        const auto translated = last_voiced_translated();
        const auto sent = last_voiced_capture_sent();
        // Either trace is enough. A translation heard 500 ms ago renews the session (under 800
        // ms), and so does speech sent 5 s ago (under 6 s); with 1 s and 7 s the session is kept.
        const bool recent =
            (translated && now - *translated < kRecentTranslation) || (sent && now - *sent < kRecentCapture);
        if (recent) {
            // Raised before the wake-up, so that the driver finds its session stale when it looks.
            // Both instants are then forgotten, or the next switch-on could renew again because of
            // the same old speech.
            session_generation.fetch_add(1);
            link.lock()->set_buffering();
            set_last_voiced_translated(std::nullopt);
            last_voiced_capture_sent_.lock()->reset();
            wake_driver();
            emit(PipelineEvent::Notice("sessão renovada para não tocar tradução antiga"));
        } else {
            // Nothing old can arrive, so a running session is kept; an idle link is moved to
            // buffering, which is what the driver waits for. The flag delays the wake-up until the
            // link lock is released.
            bool woke = false;
            if (const auto l = link.lock(); l->state() == EngineLink::State::Idle) {
                l->set_buffering();
                woke = true;
            }
            if (woke) {
                wake_driver();
            }
        }
    } else {
        // translating is already false here, so a translated chunk waiting for this lock is
        // refused after the clear. Policy and gain return to what the original voice needs.
        if (const auto out = playback.lock(); *out) {
            (*out)->clear();
            (*out)->set_policy(audio::PlayoutPolicy::pass_through());
            (*out)->set_gain(1.0f);
        }
        metrics.lock()->reset_on_switch_off();
    }
    emit(PipelineEvent::TranslatingChanged(on));
    return previous;
}

void PipelineShared::set_voice_gain(float gain) {
    const auto out = playback.lock();
    // Under the lock, as the switch-off resets the gain under it after flipping the flag.
    if (*out && (gain >= 1.0f || translating.load())) {
        (*out)->set_gain(gain);
    }
}

// Kept as an integer count so that one atomic can hold the instant, with kNoCut meaning that none
// is pending.
void PipelineShared::schedule_cut(TimePoint at) {
    cut_at_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
}

void PipelineShared::cancel_cut() {
    cut_at_ns_.store(kNoCut);
}

bool PipelineShared::cut_if_due(TimePoint now) {
    std::int64_t at = cut_at_ns_.load();
    const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // Claimed by exchange: a cancel or a new schedule in between leaves it alone.
    if (at == kNoCut || now_ns < at || !cut_at_ns_.compare_exchange_strong(at, kNoCut)) {
        return false;
    }
    {
        const auto out = playback.lock();
        // The cut has been claimed by now, so it is spent even when there is no stream or
        // translation has been switched off.
        if (!*out || !translating.load()) {
            return false;
        }
        (*out)->clear();
    }
    // The queue was just discarded, so the end that play() foresaw no longer holds.
    set_playing_until(std::nullopt);
    return true;
}

bool PipelineShared::set_muted(bool on) {
    const bool previous = muted.exchange(on);
    if (previous == on) {
        return previous;
    }
    if (on) {
        // The flag is already set, so a play() that gets the lock after this clear writes nothing.
        // What is cleared is lost: unmuting resumes with the next chunk.
        if (const auto out = playback.lock(); *out) {
            (*out)->clear();
            (void)(*out)->play_cue({});  // a cue still sounding stops too
        }
        emit(PipelineEvent::Notice("saída emudecida pelo atalho"));
    } else {
        emit(PipelineEvent::Notice("saída de volta"));
    }
    return previous;
}

std::chrono::microseconds PipelineShared::playback_queued() const {
    const auto out = playback.lock();
    return *out ? (*out)->queued_duration() : std::chrono::microseconds(0);
}

audio::StreamStats PipelineShared::playback_stats() const {
    const auto out = playback.lock();
    return *out ? (*out)->stats() : audio::StreamStats{};
}

std::optional<TimePoint> PipelineShared::last_voiced_translated() const {
    return *last_voiced_translated_.lock();
}

void PipelineShared::set_last_voiced_translated(std::optional<TimePoint> t) {
    *last_voiced_translated_.lock() = t;
}

std::optional<TimePoint> PipelineShared::last_voiced_capture_sent() const {
    return *last_voiced_capture_sent_.lock();
}

void PipelineShared::set_last_voiced_capture_sent(TimePoint t) {
    *last_voiced_capture_sent_.lock() = t;
}

std::optional<TimePoint> PipelineShared::playing_until() const {
    return *playing_until_.lock();
}

void PipelineShared::set_playing_until(std::optional<TimePoint> t) {
    *playing_until_.lock() = t;
}

// Hands out a shared copy, so the caller can work with the state outside the lock even if another
// one is installed meanwhile.
std::shared_ptr<PhraseState> PipelineShared::phrases() const {
    return *phrases_.lock();
}

void PipelineShared::install_phrases(std::shared_ptr<PhraseState> state) {
    *phrases_.lock() = std::move(state);
}

// Moving the pointer out leaves null behind, which the other methods here check for before using
// the stream.
void PipelineShared::close_playback() {
    // Dropped outside the lock: closing waits for the stream's audio thread.
    std::unique_ptr<audio::PlaybackStream> closing = std::move(*playback.lock());
}

}  // namespace vesk::pipeline
