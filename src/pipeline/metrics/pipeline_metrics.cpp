/*
 * Matches translated audio to the utterances waiting for it and turns the matches into latency,
 * lag and overlap lists. An utterance enters the queue at its start, gains an end and its first
 * and last audio in whichever order they come, and leaves when it is finished, judged noise or
 * given up. Translated chunks also form runs, which show how fast the engine delivers. Arriving
 * audio closes what came before it, and tick() closes what no later audio will; snapshot() only
 * reads.
 */
#include "pipeline/metrics/pipeline_metrics.h"

#include <algorithm>

namespace vesk::pipeline {

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kWarmUp{10'000};
constexpr milliseconds kNoiseLength{250};
// The longest gap that still joins audio into one translation; it separates both the runs and the
// matches to utterances.
constexpr milliseconds kSameTranslation{800};
constexpr milliseconds kStaleAfterNewTranslation{6'000};
constexpr milliseconds kGiveUpAfterEnd{10'000};
constexpr milliseconds kGiveUpAfterStart{40'000};
constexpr seconds kMinCostSpan{30};

microseconds us(TimePoint::duration d) {
    return std::chrono::duration_cast<microseconds>(d);
}

microseconds audio_of(std::uint64_t samples) {
    return samples_duration(static_cast<std::size_t>(samples));
}

}  // namespace

// Warm-up is judged by now, not by the backdated start. With no connection yet the utterance
// counts as warm-up too, since its latency will include connecting.
void PipelineMetrics::utterance_start(TimePoint start, TimePoint now) {
    ++utterances_;
    const bool warm = !last_connection_ || now - *last_connection_ < kWarmUp;
    queue_.push_back(Utterance{start, std::nullopt, std::nullopt, std::nullopt, warm});
}

// Searches from the back for the newest utterance still open. An end without one, as after a
// reset, is ignored.
void PipelineMetrics::utterance_end(TimePoint end) {
    auto it = std::find_if(queue_.rbegin(), queue_.rend(), [](const Utterance& u) { return !u.end; });
    if (it == queue_.rend()) {
        return;
    }
    // A sound of up to 250 ms that has no translation yet is taken as noise and removed from the
    // utterance count again. Once audio was matched to it, even a short one is kept.
    if (!it->first_audio && end - it->start <= kNoiseLength) {
        // A reverse iterator's base() points one element further on, so next() is needed to erase
        // the element found.
        queue_.erase(std::next(it).base());
        ++noises_ignored_;
        if (utterances_ > 0) {
            --utterances_;
        }
        return;
    }
    it->end = end;
    // The overlap needs both the end and the first audio. Whichever arrives second records it,
    // here or in first_audio_check(), so an utterance is counted once.
    if (it->first_audio) {
        add_simultaneity(*it);
    }
}

void PipelineMetrics::add_simultaneity(const Utterance& u) {
    const double overlap = std::chrono::duration<double>(*u.end - *u.first_audio).count();
    simultaneity_.push_back(SimultaneitySample{us(*u.end - u.start), overlap});
}

// Divides the time from first to last voiced chunk by the audio that had to fill it, leaving out
// the last chunk. Chunks of 200 ms at 0, 250 and 500 ms give 500 / 400 = 1.25. A single voiced
// chunk has nothing accumulated and gives no factor, which also avoids dividing by zero.
void PipelineMetrics::close_run() {
    if (run_ && run_->accumulated.count() != 0) {
        real_time_factors_.push_back(std::chrono::duration<double>(run_->last_voiced - run_->start).count() /
                                     std::chrono::duration<double>(run_->accumulated).count());
    }
    run_.reset();
}

// Silence is held in pending_unvoiced and counts only once voice follows, so trailing silence does
// not improve the factor. It does not extend the run either: the 800 ms are measured from the last
// voiced chunk.
void PipelineMetrics::translated_chunk(TimePoint now, microseconds duration, bool voiced) {
    if (run_ && now - run_->last_voiced <= kSameTranslation) {
        if (voiced) {
            run_->accumulated += run_->last_duration + run_->pending_unvoiced;
            run_->pending_unvoiced = microseconds(0);
            run_->last_voiced = now;
            run_->last_duration = duration;
        } else {
            run_->pending_unvoiced += duration;
        }
        return;
    }
    if (run_) {
        close_run();
    }
    if (voiced) {
        run_ = Run{now, now, microseconds(0), duration, microseconds(0)};
    }
}

// Looks at the oldest utterance that has audio. If its speech has not ended it stays queued for a
// later call. A translation that finished before the speaker, say at 9.4 s against 10 s, counts as
// zero lag.
void PipelineMetrics::finalise_end_to_end() {
    auto it = std::find_if(queue_.begin(), queue_.end(),
                           [](const Utterance& u) { return u.first_audio.has_value(); });
    if (it == queue_.end() || !it->end || !it->last_audio) {
        return;
    }
    end_to_end_.push_back(std::max(us(*it->last_audio - *it->end), microseconds(0)));
    queue_.erase(it);
}

// Gaps are measured between arrivals, not between the times of hearing, which can lie later. Audio
// that continues a translation only moves the last-audio time of the newest matched utterance.
std::optional<microseconds> PipelineMetrics::first_audio_check(TimePoint now, TimePoint heard_at) {
    if (last_arrival_ && now - *last_arrival_ < kSameTranslation) {
        auto it = std::find_if(queue_.rbegin(), queue_.rend(),
                               [](const Utterance& u) { return u.first_audio.has_value(); });
        if (it != queue_.rend()) {
            it->last_audio = heard_at;
        }
        last_arrival_ = now;
        return std::nullopt;
    }
    last_arrival_ = now;
    // The previous translation must be settled before a new match is made.
    finalise_end_to_end();
    // Utterances that ended over 6 s ago unanswered are given up first; otherwise the new audio
    // would be credited to them and show a far too long latency.
    while (!queue_.empty() && !queue_.front().first_audio && queue_.front().end &&
           now - *queue_.front().end > kStaleAfterNewTranslation) {
        queue_.pop_front();
        ++without_translation_;
    }
    // Translations are taken to arrive in speaking order, so the oldest utterance without audio
    // gets this one.
    auto it = std::find_if(queue_.begin(), queue_.end(), [](const Utterance& u) { return !u.first_audio; });
    if (it == queue_.end()) {
        return std::nullopt;
    }
    it->first_audio = heard_at;
    it->last_audio = heard_at;
    if (it->end) {
        add_simultaneity(*it);
    }
    const microseconds latency = us(heard_at - it->start);
    (it->warm_up ? warm_up_ : start_to_voice_).push_back(latency);
    return latency;
}

// Clearing the last arrival makes the next audio start a new translation, however soon it comes,
// and no run spans two connections.
void PipelineMetrics::session_connected(TimePoint now) {
    last_connection_ = now;
    last_arrival_.reset();
    close_run();
}

void PipelineMetrics::add_cost(double usd, TimePoint now) {
    cost_usd_ += usd;
    if (!first_cost_) {
        first_cost_ = now;
    }
    last_cost_ = now;
}

// Does the closing that would otherwise wait for more audio.
void PipelineMetrics::tick(TimePoint now) {
    if (run_ && now - run_->last_voiced > kSameTranslation) {
        close_run();
    }
    if (!last_arrival_ || now - *last_arrival_ > kSameTranslation) {
        finalise_end_to_end();
    }
    while (!queue_.empty() && !queue_.front().first_audio) {
        const Utterance& u = queue_.front();
        // Ended speech is given up 10 s after its end, speech still open 40 s after its start. The
        // loop stops at the first utterance that may still be answered or already has audio.
        const bool given_up = u.end ? now - *u.end > kGiveUpAfterEnd : now - u.start > kGiveUpAfterStart;
        if (!given_up) {
            break;
        }
        queue_.pop_front();
        ++without_translation_;
    }
}

// The waiting utterances are dropped without counting as untranslated; figures already collected
// stay.
void PipelineMetrics::reset_on_switch_off() {
    queue_.clear();
    last_arrival_.reset();
}

MetricsSnapshot PipelineMetrics::snapshot(const audio::StreamStats& playback,
                                          std::uint64_t capture_failures) const {
    MetricsSnapshot s;
    s.utterances = utterances_;
    s.start_to_voice = DurationSummary::of(start_to_voice_);
    s.warm_up = DurationSummary::of(warm_up_);
    s.end_to_end = DurationSummary::of(end_to_end_);
    s.real_time_factors = FactorSummary::of(real_time_factors_);
    s.simultaneity = SimultaneitySummary::of(simultaneity_);
    s.without_translation = without_translation_;
    s.noises_ignored = noises_ignored_;
    s.dropped_late = dropped_late;
    s.dropped_old = dropped_old;
    s.dropped_reconnecting = dropped_reconnecting;
    s.output_failures = output_failures;
    s.underrun_in_speech = audio_of(playback.underrun_in_speech_samples);
    s.trimmed = audio_of(playback.trimmed_samples);
    s.shortened_pauses = audio_of(playback.shortened_pause_samples);
    s.device_reopens = playback.device_failures + capture_failures;
    s.cost_usd = cost_usd_;
    // A rate needs at least 30 s between the first and last cost, so a single cost gives none. For
    // example, 0.02 over 120 s gives 0.01 per minute.
    if (first_cost_ && last_cost_ && *last_cost_ - *first_cost_ >= kMinCostSpan) {
        const double span_s = std::chrono::duration<double>(*last_cost_ - *first_cost_).count();
        s.cost_per_minute_usd = cost_usd_ / span_s * 60.0;
    }
    return s;
}

}  // namespace vesk::pipeline
