#include "pipeline/pipeline_shared.h"

namespace vesk::pipeline {

namespace {
using namespace std::chrono_literals;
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
      link(t.buffer_max_age),
      events_(std::move(events)) {}

void PipelineShared::play(std::span<const float> samples, TimePoint now, PlaySource source) {
    if (muted.load()) {
        return;
    }
    const bool voiced = is_voiced(samples);
    const std::lock_guard lock(playback_mutex);
    // Again under the lock: a mute or a switch-off flips its flag first and then clears the stream under
    // this lock, so a chunk that passed a check made before would otherwise land after the clear.
    if (!playback || muted.load() || (source == PlaySource::Translated && !translating.load())) {
        return;
    }
    if (!write_ok(playback->write(samples))) {
        return;
    }
    if (!voiced) {
        return;
    }
    const TimePoint heard_at = now + playback->queued_duration() + kOutputLatency;
    if (translating.load()) {
        const std::lock_guard playing_lock(playing_mutex_);
        playing_until_ = heard_at;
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
    const std::lock_guard lock(playback_mutex);
    if (!playback || muted.load()) {
        return;
    }
    if (!write_ok(playback->play_cue(samples)) || !voiced || !echo_gate_to_arm) {
        return;
    }
    // A cue starts at the next device request, ahead of anything queued.
    echo_gate_to_arm->arm(now + samples_duration(samples.size()) + kOutputLatency);
}

bool PipelineShared::write_ok(const std::expected<void, audio::AudioError>& written) {
    if (!written) {
        {
            const std::lock_guard metrics_lock(metrics_mutex);
            ++metrics.output_failures;
        }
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
    {
        const std::lock_guard lock(link_mutex);
        result = link.push(std::move(frame), now);
    }
    const bool late = result.outcome == EngineLink::PushResult::Outcome::Late;
    const bool dropped = result.outcome == EngineLink::PushResult::Outcome::Dropped;
    if (result.old_voiced_dropped > 0 || (result.voiced && (late || dropped))) {
        const std::lock_guard lock(metrics_mutex);
        metrics.dropped_old += result.old_voiced_dropped;
        if (result.voiced && late) {
            ++metrics.dropped_late;
        }
        if (result.voiced && dropped) {
            ++metrics.dropped_reconnecting;
        }
    }
    if (late) {
        emit(PipelineEvent::Notice("motor atrasado: frame descartado"));
    }
    if (result.left_idle) {
        wake_driver();
    }
}

bool PipelineShared::is_connected() const {
    const std::lock_guard lock(link_mutex);
    return link.state() == EngineLink::State::Connected;
}

bool PipelineShared::set_translating(bool on, TimePoint now) {
    const bool previous = translating.exchange(on);
    if (previous == on) {
        return previous;
    }
    if (on) {
        {
            const std::lock_guard lock(playback_mutex);
            if (playback) {
                playback->set_policy(audio::PlayoutPolicy::translating());
            }
        }
        // Speech made before the switch, or its translation still arriving, must never be heard: start
        // over with a fresh session.
        const auto translated = last_voiced_translated();
        const auto sent = last_voiced_capture_sent();
        const bool recent =
            (translated && now - *translated < kRecentTranslation) || (sent && now - *sent < kRecentCapture);
        if (recent) {
            session_generation.fetch_add(1);
            {
                const std::lock_guard lock(link_mutex);
                link.set_buffering();
            }
            set_last_voiced_translated(std::nullopt);
            {
                const std::lock_guard lock(capture_sent_mutex_);
                last_voiced_capture_sent_.reset();
            }
            wake_driver();
            emit(PipelineEvent::Notice("sessão renovada para não tocar tradução antiga"));
        } else {
            bool woke = false;
            {
                const std::lock_guard lock(link_mutex);
                if (link.state() == EngineLink::State::Idle) {
                    link.set_buffering();
                    woke = true;
                }
            }
            if (woke) {
                wake_driver();
            }
        }
    } else {
        {
            const std::lock_guard lock(playback_mutex);
            if (playback) {
                playback->clear();
                playback->set_policy(audio::PlayoutPolicy::pass_through());
                playback->set_gain(1.0f);
            }
        }
        const std::lock_guard lock(metrics_mutex);
        metrics.reset_on_switch_off();
    }
    emit(PipelineEvent::TranslatingChanged(on));
    return previous;
}

void PipelineShared::set_voice_gain(float gain) {
    const std::lock_guard lock(playback_mutex);
    // Under the lock, as the switch-off resets the gain under it after flipping the flag.
    if (playback && (gain >= 1.0f || translating.load())) {
        playback->set_gain(gain);
    }
}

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
        const std::lock_guard lock(playback_mutex);
        if (!playback || !translating.load()) {
            return false;
        }
        playback->clear();
    }
    set_playing_until(std::nullopt);
    return true;
}

bool PipelineShared::set_muted(bool on) {
    const bool previous = muted.exchange(on);
    if (previous == on) {
        return previous;
    }
    if (on) {
        {
            const std::lock_guard lock(playback_mutex);
            if (playback) {
                playback->clear();
                (void)playback->play_cue({});  // a cue still sounding stops too
            }
        }
        emit(PipelineEvent::Notice("saída emudecida pelo atalho"));
    } else {
        emit(PipelineEvent::Notice("saída de volta"));
    }
    return previous;
}

std::chrono::microseconds PipelineShared::playback_queued() const {
    const std::lock_guard lock(playback_mutex);
    return playback ? playback->queued_duration() : std::chrono::microseconds(0);
}

audio::StreamStats PipelineShared::playback_stats() const {
    const std::lock_guard lock(playback_mutex);
    return playback ? playback->stats() : audio::StreamStats{};
}

std::optional<TimePoint> PipelineShared::last_voiced_translated() const {
    const std::lock_guard lock(translated_mutex_);
    return last_voiced_translated_;
}

void PipelineShared::set_last_voiced_translated(std::optional<TimePoint> t) {
    const std::lock_guard lock(translated_mutex_);
    last_voiced_translated_ = t;
}

std::optional<TimePoint> PipelineShared::last_voiced_capture_sent() const {
    const std::lock_guard lock(capture_sent_mutex_);
    return last_voiced_capture_sent_;
}

void PipelineShared::set_last_voiced_capture_sent(TimePoint t) {
    const std::lock_guard lock(capture_sent_mutex_);
    last_voiced_capture_sent_ = t;
}

std::optional<TimePoint> PipelineShared::playing_until() const {
    const std::lock_guard lock(playing_mutex_);
    return playing_until_;
}

void PipelineShared::set_playing_until(std::optional<TimePoint> t) {
    const std::lock_guard lock(playing_mutex_);
    playing_until_ = t;
}

std::shared_ptr<PhraseState> PipelineShared::phrases() const {
    const std::lock_guard lock(phrase_mutex_);
    return phrases_;
}

void PipelineShared::install_phrases(std::shared_ptr<PhraseState> state) {
    const std::lock_guard lock(phrase_mutex_);
    phrases_ = std::move(state);
}

void PipelineShared::close_playback() {
    std::unique_ptr<audio::PlaybackStream> closing;
    {
        const std::lock_guard lock(playback_mutex);
        closing = std::move(playback);
    }
}

}  // namespace vesk::pipeline
