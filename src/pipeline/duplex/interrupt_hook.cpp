/*
 * Turns the other side's speech events into a voice gain and a cut deadline on the outbound shared
 * state. Speech starting lowers the gain and, in Cut mode, sets the deadline; speech ending
 * withdraws both, so speech that ends in time cuts nothing.
 */
#include "pipeline/duplex/interrupt_hook.h"

namespace vesk::pipeline {

InterruptHook::InterruptHook(InterruptMode mode, std::shared_ptr<PipelineShared> outbound)
    : mode_(mode), outbound_(std::move(outbound)) {}

void InterruptHook::on_event(const PipelineEvent& event, TimePoint now) {
    if (mode_ == InterruptMode::Off) {
        return;
    }
    switch (event.kind()) {
        case PipelineEvent::Kind::SpeechStarted:
            outbound_->set_voice_gain(kDuckGain);
            if (mode_ == InterruptMode::Cut) {
                outbound_->schedule_cut(now + kCutAfter);
            }
            break;
        case PipelineEvent::Kind::SpeechEnded:
            outbound_->cancel_cut();
            outbound_->set_voice_gain(1.0f);
            break;
        default:
            break;
    }
}

EventHook make_interrupt_hook(InterruptMode mode, std::shared_ptr<PipelineShared> outbound) {
    // Taken before the move below, which leaves `outbound` null.
    TimeSource& clock = outbound->clock;
    auto hook = std::make_shared<InterruptHook>(mode, std::move(outbound));
    return [hook, &clock](const PipelineEvent& event) { hook->on_event(event, clock.now()); };
}

}  // namespace vesk::pipeline
