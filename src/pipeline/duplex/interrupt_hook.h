#pragma once

#include <chrono>
#include <memory>

#include "pipeline/pipeline_config.h"
#include "pipeline/pipeline_event.h"
#include "pipeline/pipeline_handle.h"
#include "pipeline/pipeline_shared.h"

namespace vesk::pipeline {

// Lowers the user's translated voice while the other side speaks (duck), and in cut mode throws the rest
// of it away when the other side keeps speaking. Sees every inbound event before the run loop does and
// acts on the outbound direction. The cut's 400 ms wait is a deadline the outbound processing thread
// checks, so no timer outlives the pipelines.
class InterruptHook {
  public:
    static constexpr float kDuckGain = 0.125f;
    static constexpr std::chrono::milliseconds kCutAfter{400};

    InterruptHook(InterruptMode mode, std::shared_ptr<PipelineShared> outbound);

    void on_event(const PipelineEvent& event, TimePoint now);

  private:
    InterruptMode mode_;
    std::shared_ptr<PipelineShared> outbound_;
};

// The hook as the inbound event forwarder calls it.
EventHook make_interrupt_hook(InterruptMode mode, std::shared_ptr<PipelineShared> outbound);

}  // namespace vesk::pipeline
