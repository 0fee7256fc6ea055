#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/mutex.h"
#include "pipeline/audio_frame.h"
#include "pipeline/phrases/phrase_bank.h"
#include "pipeline/phrases/phrase_state.h"

namespace vesk::pipeline {

class PipelineHandle;

// The windows of quick-phrase playback, with the product's values as defaults.
struct QuickPhraseTiming {
    std::chrono::milliseconds longest_utterance{2'200};
    std::chrono::milliseconds latest_after_end{2'600};
    std::chrono::milliseconds text_settled{250};
    // After a clip: no other clip, and the engine's voice is swallowed while it keeps coming this close.
    std::chrono::milliseconds cool_down{5'000};
    std::chrono::milliseconds suppression_gap{800};
};

// One direction's quick-phrase playback: when the translated transcript of a short utterance is one of
// the bank's phrases, the ready clip plays at once and the engine's own voice for that reply is dropped.
// Every call takes `now`; the state has its own lock (calls come from the processing thread and the
// session driver).
class QuickPhrases final : public PhraseState {
  public:
    explicit QuickPhrases(std::shared_ptr<const PhraseBank> bank, QuickPhraseTiming timing = {});

    void utterance_start(TimePoint start) override;
    void utterance_end(TimePoint end) override;
    void offer_text(std::string_view piece, TimePoint now) override;
    // Plays the clip chosen by decide() with the bookkeeping: first-audio latency, last voiced
    // translation, the notice "frase curta: tocou a resposta pronta".
    void check_and_play(PipelineShared& shared, TimePoint now) override;
    bool suppress(std::span<const float> chunk, TimePoint now) override;

    // The clip to play now, if any (the checks of check_and_play, which marks it played).
    PhraseClip decide(TimePoint now);

  private:
    const std::shared_ptr<const PhraseBank> bank_;
    const QuickPhraseTiming timing_;

    Mutex mutex_;
    std::string text_ VESK_GUARDED_BY(mutex_);
    std::optional<TimePoint> start_ VESK_GUARDED_BY(mutex_);
    std::optional<TimePoint> end_ VESK_GUARDED_BY(mutex_);
    std::optional<TimePoint> last_text_ VESK_GUARDED_BY(mutex_);
    bool played_ VESK_GUARDED_BY(mutex_) = false;
    bool engine_voice_started_ VESK_GUARDED_BY(mutex_) = false;
    std::optional<TimePoint> play_at_ VESK_GUARDED_BY(mutex_);
    std::optional<TimePoint> last_suppressed_ VESK_GUARDED_BY(mutex_);
};

// Installs a bank on a running direction (replacing any before); an empty or absent bank removes quick
// phrases from it.
void install_phrase_bank(PipelineHandle& handle, std::shared_ptr<const PhraseBank> bank,
                         QuickPhraseTiming timing = {});

}  // namespace vesk::pipeline
