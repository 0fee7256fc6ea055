/*
 * Adapts a started `PipelineSet` to the `RunPipelines` interface, so that its user depends on the
 * interface alone. It keeps no state of its own beyond a reference to the set.
 */
#pragma once

#include "app/run_pipelines.h"
#include "pipeline/pipeline_set.h"

namespace vesk::app {

// The run loop's controls over the running directions.
class PipelineControls : public RunPipelines {
  public:
    // The set is borrowed: it must outlive this object and stay at the same address.
    explicit PipelineControls(pipeline::PipelineSet& set) : set_(set) {}

    bool runs(pipeline::Direction direction) const override;
    bool is_translating(pipeline::Direction direction) const override;
    void set_translating(pipeline::Direction direction, bool on) override;
    bool is_muted(pipeline::Direction direction) const override;
    void set_muted(pipeline::Direction direction, bool on) override;
    void play_cue(pipeline::CueKind kind) override;
    void install_phrase_bank(pipeline::Direction direction,
                             std::shared_ptr<const pipeline::PhraseBank> bank) override;
    std::optional<std::string> session_metrics(pipeline::Direction direction) const override;
    void stop() override;

  private:
    // Null when the direction is not running. Although const, it gives a mutable handle, because
    // the set is held by reference.
    pipeline::PipelineHandle* handle(pipeline::Direction direction) const;

    pipeline::PipelineSet& set_;
};

}  // namespace vesk::app
