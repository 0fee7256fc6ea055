#include "pipeline/echo/block_echo_canceller.h"

#include <algorithm>

#include "pipeline/audio_frame.h"

namespace vesk::pipeline {

BlockEchoCanceller::BlockEchoCanceller(std::unique_ptr<audio::TapReader> reference,
                                       std::unique_ptr<EchoProcessor> processor)
    : reference_(std::move(reference)), processor_(std::move(processor)) {}

int BlockEchoCanceller::stream_delay(std::optional<std::chrono::microseconds> capture_latency,
                                     std::size_t backlog) const {
    const auto playback_latency = reference_->latency();
    if (!playback_latency || !capture_latency) {
        return kFallbackDelayMs;
    }
    // A reference sample is heard `playback_latency` after it entered the tap and reaches us in the
    // capture `capture_latency` later; it has already waited `backlog` in the tap when it is analysed.
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(
                           *playback_latency + *capture_latency - samples_duration(backlog))
                           .count();
    return static_cast<int>(std::clamp<std::int64_t>(delay, 0, kMaxDelayMs));
}

EchoCanceller::Status BlockEchoCanceller::process(std::span<float> frame,
                                                  std::optional<std::chrono::microseconds> capture_latency) {
    if (const std::size_t backlog = reference_->available(); backlog > kReferenceMaxBacklog) {
        reference_->discard(backlog - kReferenceKeep);
    }
    for (std::size_t offset = 0; offset + kBlock <= frame.size(); offset += kBlock) {
        const std::size_t backlog = reference_->available();
        const std::size_t got = reference_->read(reference_block_);
        std::fill(reference_block_.begin() + static_cast<std::ptrdiff_t>(got), reference_block_.end(), 0.0f);
        processor_->analyze_reference(reference_block_);
        delay_ms_ = stream_delay(capture_latency, backlog);
        processor_->set_stream_delay_ms(delay_ms_);

        const std::span<float, kBlock> block(frame.data() + offset, kBlock);
        std::copy(block.begin(), block.end(), before_.begin());
        if (!processor_->process_capture(block)) {
            std::copy(before_.begin(), before_.end(), block.begin());
        }
        meter_.add(reference_block_, before_, block);
        ++blocks_;

        if (blocks_ % kBlocksPerCheck == 0) {
            const bool measured = meter_.take_far_end_blocks() >= kFarEndBlocksForCheck;
            last_erle_ = meter_.erle_db();
            readiness_.check(measured ? last_erle_ : std::nullopt);
        }
    }
    return Status{readiness_.ready(), last_erle_};
}

}  // namespace vesk::pipeline
