#pragma once

#include <span>
#include <string_view>

#include "pipeline/audio_frame.h"

namespace vesk::pipeline {

class PipelineShared;

// Quick-phrase playback of one direction as the pipeline drives it: the processing thread reports
// utterances and asks after each batch of frames whether a ready clip should play; the session driver
// offers the translated text and asks whether an engine chunk is to be swallowed because a clip already
// answered. Installed on a running direction; absent means no quick phrases.
class PhraseState {
  public:
    virtual ~PhraseState() = default;

    virtual void utterance_start(TimePoint start) = 0;
    virtual void utterance_end(TimePoint end) = 0;
    virtual void offer_text(std::string_view piece, TimePoint now) = 0;
    virtual void check_and_play(PipelineShared& shared, TimePoint now) = 0;
    // True when the chunk is dropped (neither measured nor played).
    virtual bool suppress(std::span<const float> chunk, TimePoint now) = 0;
};

}  // namespace vesk::pipeline
