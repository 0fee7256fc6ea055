#include "pipeline/echo/block_echo_canceller.h"

#include <algorithm>

#include "pipeline/audio_frame.h"

namespace vesk::pipeline {

using audio::energy;

BlockEchoCanceller::BlockEchoCanceller(std::unique_ptr<audio::TapReader> reference,
                                       std::unique_ptr<EchoProcessor> processor)
    : reference_(std::move(reference)), processor_(std::move(processor)) {}

int BlockEchoCanceller::stream_delay(std::optional<std::chrono::microseconds> capture_latency,
                                     std::size_t backlog) const {
    const auto playback_latency = reference_->latency();
    if (!playback_latency || !capture_latency) {
        return kFallbackDelayMs;
    }
    // The newest reference sample handed over is heard `playback_latency` after it entered the tap, less
    // what came in after it, and reaches us in the capture `capture_latency` later.
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(
                           *playback_latency + *capture_latency - samples_duration(backlog))
                           .count();
    return static_cast<int>(std::clamp<std::int64_t>(delay, 0, kMaxDelayMs));
}

// Read one block per capture block instead, the reference would stay as far behind as it was when the
// capture started (80 ms on a server whose streams run in step, for good), and an echo that reaches the
// microphone before its reference reaches the processor cannot be cancelled. A partial block waits for
// the rest.
std::size_t BlockEchoCanceller::analyze_reference() {
    if (const std::size_t backlog = reference_->available(); backlog > kReferenceMaxBacklog) {
        reference_->discard(backlog - kReferenceKeep);
        suppressor_.skip_reference((backlog - kReferenceKeep) / kBlock);
    }
    std::size_t blocks = 0;
    while (reference_->available() >= kBlock) {
        reference_->read(reference_block_);
        processor_->analyze_reference(reference_block_);
        suppressor_.add_reference(energy(reference_block_));
        if (is_voiced(reference_block_)) {
            far_end_hold_ = kFarEndHoldBlocks;
        }
        ++blocks;
    }
    return blocks;
}

EchoCanceller::Status BlockEchoCanceller::process(std::span<float> frame,
                                                  std::optional<std::chrono::microseconds> capture_latency) {
    bool analyzed = analyze_reference() > 0;
    const std::size_t backlog = reference_->available();
    for (std::size_t offset = 0; offset + kBlock <= frame.size(); offset += kBlock) {
        if (analyzed) {
            blocks_without_reference_ = 0;
            analyzed = false;
        } else if (++blocks_without_reference_ > kMaxBlocksWithoutReference) {
            std::fill(reference_block_.begin(), reference_block_.end(), 0.0f);
            processor_->analyze_reference(reference_block_);
            suppressor_.add_reference(0.0);
        }
        delay_ms_ = stream_delay(capture_latency, backlog);
        processor_->set_stream_delay_ms(delay_ms_);

        const std::span<float, kBlock> block(frame.data() + offset, kBlock);
        std::copy(block.begin(), block.end(), before_.begin());
        if (!processor_->process_capture(block)) {
            std::copy(before_.begin(), before_.end(), block.begin());
        }
        suppressor_.process(energy(before_), block);
        const bool far_end = far_end_hold_ > 0;
        meter_.add(far_end, before_, block);
        const auto leaking = monitor_.add(far_end, energy(before_), energy(block));
        if (leaking && readiness_.ready()) {
            readiness_.lose();
            last_erle_ = leaking;
        }
        if (far_end) {
            --far_end_hold_;
        }
        ++blocks_;

        if (blocks_ % kBlocksPerCheck == 0) {
            const auto second = meter_.take();
            if (second.erle_db) {
                last_erle_ = second.erle_db;
            }
            readiness_.check(second.far_end_blocks >= kFarEndBlocksForCheck ? second.erle_db : std::nullopt);
        }
    }
    return Status{readiness_.ready(), last_erle_};
}

}  // namespace vesk::pipeline
