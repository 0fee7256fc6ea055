#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pipeline/direction.h"
#include "pipeline/duplex/cue_tones.h"
#include "pipeline/phrases/phrase_bank.h"

namespace vesk::app {

// The controls the run loop uses on the running directions.
class RunPipelines {
  public:
    virtual ~RunPipelines() = default;

    virtual bool runs(pipeline::Direction direction) const = 0;
    virtual bool is_translating(pipeline::Direction direction) const = 0;
    virtual void set_translating(pipeline::Direction direction, bool on) = 0;
    virtual bool is_muted(pipeline::Direction direction) const = 0;
    virtual void set_muted(pipeline::Direction direction, bool on) = 0;
    // Plays on the headphones through the inbound direction; nothing without one.
    virtual void play_cue(pipeline::CueKind kind) = 0;
    // Quick phrases of that direction from now on (nothing when it does not run).
    virtual void install_phrase_bank(pipeline::Direction direction,
                                     std::shared_ptr<const pipeline::PhraseBank> bank) = 0;
    // The session's metrics summary text, or nothing when the direction does not run or saw nothing.
    virtual std::optional<std::string> session_metrics(pipeline::Direction direction) const = 0;
    // Stops both directions and waits for them.
    virtual void stop() = 0;
};

}  // namespace vesk::app
