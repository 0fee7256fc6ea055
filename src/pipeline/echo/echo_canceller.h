#pragma once

#include <chrono>
#include <optional>
#include <span>

namespace vesk::pipeline {

// The echo canceller as the outbound processing thread uses it: cleans one 20 ms capture frame in place
// against what the headphones or speakers played, and says whether it has learnt the room well enough for
// both people to talk at once.
class EchoCanceller {
  public:
    struct Status {
        bool ready = false;
        std::optional<double> erle_db;  // the last echo-return-loss enhancement, when known
    };

    virtual ~EchoCanceller() = default;
    // `capture_latency`: how long the frame's samples waited between the microphone and the read, when
    // the capture stream knows it.
    virtual Status process(std::span<float> frame,
                           std::optional<std::chrono::microseconds> capture_latency) = 0;
};

}  // namespace vesk::pipeline
