#pragma once

#include <cstddef>
#include <span>

#include "common/audio_constants.h"

namespace vesk::pipeline {

// The acoustic echo canceller itself, one 10 ms block (mono, at the program's rate) at a time: the
// reference (what the speakers play) is analysed, then the capture block is cleaned in place.
class EchoProcessor {
  public:
    static constexpr std::size_t kBlockSamples = vesk::kBlockSamples;

    virtual ~EchoProcessor() = default;
    virtual void analyze_reference(std::span<const float, kBlockSamples> reference) = 0;
    // Time from a reference block's analysis to the capture block that holds its echo.
    virtual void set_stream_delay_ms(int delay_ms) = 0;
    // False when the block could not be processed; it is then left as it was.
    virtual bool process_capture(std::span<float, kBlockSamples> capture) = 0;
};

}  // namespace vesk::pipeline
