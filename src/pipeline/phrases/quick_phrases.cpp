/*
 * Decides when a recorded reply may stand in for the engine's voice and then drops the engine's
 * version of it. Transcript pieces collect from one utterance start to the next, decide() looks
 * them up once the utterance has ended and the text has settled, and play_at_ opens a window in
 * which suppress() swallows chunks. The calling threads share this state under mutex_.
 */
#include "pipeline/phrases/quick_phrases.h"

#include "pipeline/phrases/phrase_text.h"
#include "pipeline/pipeline_handle.h"
#include "pipeline/pipeline_shared.h"

namespace vesk::pipeline {

QuickPhrases::QuickPhrases(std::shared_ptr<const PhraseBank> bank, QuickPhraseTiming timing)
    : bank_(std::move(bank)), timing_(timing) {}

void QuickPhrases::utterance_start(TimePoint start) {
    const MutexLock lock(mutex_);
    text_.clear();
    start_ = start;
    end_.reset();
    last_text_.reset();
    played_ = false;
    engine_voice_started_ = false;
    // The play and last-suppressed instants stay: the cool-down spans utterances.
}

void QuickPhrases::utterance_end(TimePoint end) {
    const MutexLock lock(mutex_);
    if (start_) {
        end_ = end;
    }
}

void QuickPhrases::offer_text(std::string_view piece, TimePoint now) {
    const MutexLock lock(mutex_);
    // Text for a reply already answered by a clip is ignored until both the next utterance has
    // started and the window has closed.
    if (played_ || play_at_) {
        return;
    }
    text_.append(piece);
    last_text_ = now;
}

PhraseClip QuickPhrases::decide(TimePoint now) {
    if (!bank_ || bank_->empty()) {
        return nullptr;
    }
    const MutexLock lock(mutex_);
    if (play_at_) {
        const TimePoint since = last_suppressed_ ? *last_suppressed_ : *play_at_;
        if (now - since < timing_.cool_down) {
            return nullptr;
        }
        play_at_.reset();
    }
    if (played_ || engine_voice_started_) {
        return nullptr;
    }
    if (!start_ || !end_ || !last_text_) {
        return nullptr;
    }
    // With the defaults, an utterance from 0 to 1.5 s whose last text came at 2.1 s can play its
    // clip from 2.35 s to 4.1 s.
    if (*end_ - *start_ > timing_.longest_utterance) {
        return nullptr;
    }
    if (now - *end_ > timing_.latest_after_end) {
        return nullptr;
    }
    if (now - *last_text_ < timing_.text_settled) {
        return nullptr;
    }
    PhraseClip clip = bank_->find(normalize_phrase(text_));
    if (!clip) {
        return nullptr;
    }
    played_ = true;
    last_suppressed_.reset();
    play_at_ = now;
    return clip;
}

void QuickPhrases::check_and_play(PipelineShared& shared, TimePoint now) {
    const PhraseClip clip = decide(now);
    if (!clip) {
        return;
    }
    // Taken before play(), so the queue does not yet contain this clip.
    const TimePoint heard_at = now + shared.playback_queued() + kOutputLatency;
    std::optional<std::chrono::microseconds> latency;
    { latency = shared.metrics.lock()->first_audio_check(now, heard_at); }
    if (latency) {
        shared.emit(PipelineEvent::FirstAudioLatency(*latency));
    }
    shared.set_last_voiced_translated(now);
    shared.play(*clip, now);
    shared.emit(PipelineEvent::Notice("frase curta: tocou a resposta pronta"));
}

bool QuickPhrases::suppress(std::span<const float> chunk, TimePoint now) {
    if (!bank_ || bank_->empty()) {
        return false;
    }
    const bool voiced = is_voiced(chunk);
    const MutexLock lock(mutex_);
    bool suppressed = false;
    if (play_at_) {
        // With the defaults, a voiced chunk dropped 1.0 s after the clip lets the next at 1.7 s be
        // dropped too, but one at 2.6 s closes the window and plays; from 5 s on nothing is
        // dropped. Silent chunks inside the window are dropped without extending it.
        suppressed = (!last_suppressed_ || now - *last_suppressed_ < timing_.suppression_gap) &&
                     now - *play_at_ < timing_.cool_down;
        if (suppressed) {
            if (voiced) {
                last_suppressed_ = now;
            }
            return true;
        }
        play_at_.reset();
    }
    if (voiced && start_) {
        // The engine is now answering this utterance itself, so decide() offers no clip until the
        // next start.
        engine_voice_started_ = true;
    }
    return false;
}

void install_phrase_bank(PipelineHandle& handle, std::shared_ptr<const PhraseBank> bank,
                         QuickPhraseTiming timing) {
    if (!bank || bank->empty()) {
        handle.install_phrases(nullptr);
        return;
    }
    handle.install_phrases(std::make_shared<QuickPhrases>(std::move(bank), timing));
}

}  // namespace vesk::pipeline
