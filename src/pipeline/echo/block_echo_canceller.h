#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "audio/tap_reader.h"
#include "pipeline/echo/echo_canceller.h"
#include "pipeline/echo/echo_processor.h"
#include "pipeline/echo/echo_readiness.h"
#include "pipeline/echo/erle_meter.h"
#include "pipeline/echo/residual_echo_monitor.h"
#include "pipeline/echo/residual_echo_suppressor.h"

namespace vesk::pipeline {

// The canceller's work on each 20 ms capture frame, over any `EchoProcessor`: hands the processor every
// whole block of the reference (the headphones' or speakers' tap) as soon as it is there, so the reference
// always comes before its echo, cuts a reference more than 300 ms behind, cleans both 10 ms halves with the
// stream delay the two streams report, takes down what the processor left where it can only be the echo,
// measures the enhancement and decides readiness once a second, and takes readiness back when the echo
// comes through again. Every buffer is allocated at construction.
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
    // The speakers' tap stopped (no stream): after this many capture blocks without a reference block the
    // processor is given silence, so it does not go on matching the capture against an old reference.
    static constexpr std::uint32_t kMaxBlocksWithoutReference = 10;
    // A reference block with voice counts as far-end voice for the capture blocks of the next 250 ms: its
    // echo arrives after the room's delay and rings on for a while.
    static constexpr std::uint32_t kFarEndHoldBlocks = 25;

    BlockEchoCanceller(std::unique_ptr<audio::TapReader> reference, std::unique_ptr<EchoProcessor> processor);

    Status process(std::span<float> frame, std::optional<std::chrono::microseconds> capture_latency) override;

    std::uint64_t blocks() const { return blocks_; }
    // The stream delay last given to the processor.
    int stream_delay_ms() const { return delay_ms_; }

  private:
    int stream_delay(std::optional<std::chrono::microseconds> capture_latency, std::size_t backlog) const;
    // Hands over every whole block in the tap; returns how many.
    std::size_t analyze_reference();

    std::unique_ptr<audio::TapReader> reference_;
    std::unique_ptr<EchoProcessor> processor_;
    std::array<float, kBlock> reference_block_{};
    std::array<float, kBlock> before_{};
    ErleMeter meter_;
    EchoReadiness readiness_;
    ResidualEchoMonitor monitor_;
    ResidualEchoSuppressor suppressor_;
    std::optional<double> last_erle_;
    std::uint64_t blocks_ = 0;
    std::uint32_t far_end_hold_ = 0;
    std::uint32_t blocks_without_reference_ = 0;
    int delay_ms_ = kFallbackDelayMs;
};

}  // namespace vesk::pipeline
