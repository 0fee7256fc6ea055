#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "audio/tap_reader.h"
#include "pipeline/echo/echo_canceller.h"
#include "pipeline/echo/echo_processor.h"
#include "pipeline/echo/echo_readiness.h"
#include "pipeline/echo/erle_meter.h"

namespace vesk::pipeline {

// The canceller's work on each 20 ms capture frame, over any `EchoProcessor`: keeps the reference (the
// headphones' or speakers' tap) at most 300 ms behind, feeds both 10 ms halves through the processor with
// the stream delay the two streams report, measures the enhancement and decides readiness once a second.
// Every buffer is allocated at construction.
class BlockEchoCanceller final : public EchoCanceller {
  public:
    static constexpr std::size_t kBlock = EchoProcessor::kBlockSamples;
    static constexpr std::size_t kReferenceMaxBacklog = 14'400;  // 300 ms
    static constexpr std::size_t kReferenceKeep = 4'800;         // 100 ms
    static constexpr std::uint64_t kBlocksPerCheck = 100;        // one second
    // A second with less far-end voice than this tells nothing about the echo.
    static constexpr std::uint32_t kFarEndBlocksForCheck = 25;
    static constexpr int kFallbackDelayMs = 80;
    static constexpr int kMaxDelayMs = 500;

    BlockEchoCanceller(std::unique_ptr<audio::TapReader> reference, std::unique_ptr<EchoProcessor> processor);

    Status process(std::span<float> frame, std::optional<std::chrono::microseconds> capture_latency) override;

    std::uint64_t blocks() const { return blocks_; }
    // The stream delay last given to the processor.
    int stream_delay_ms() const { return delay_ms_; }

  private:
    int stream_delay(std::optional<std::chrono::microseconds> capture_latency, std::size_t backlog) const;

    std::unique_ptr<audio::TapReader> reference_;
    std::unique_ptr<EchoProcessor> processor_;
    std::array<float, kBlock> reference_block_{};
    std::array<float, kBlock> before_{};
    ErleMeter meter_;
    EchoReadiness readiness_;
    std::optional<double> last_erle_;
    std::uint64_t blocks_ = 0;
    int delay_ms_ = kFallbackDelayMs;
};

}  // namespace vesk::pipeline
