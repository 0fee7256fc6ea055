#pragma once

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
    virtual Status process(std::span<float> frame) = 0;
};

}  // namespace vesk::pipeline
