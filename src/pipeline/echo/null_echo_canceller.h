#pragma once

#include <memory>
#include <vector>

#include "audio/tap_reader.h"
#include "pipeline/echo/echo_canceller.h"

namespace vesk::pipeline {

// A canceller that cancels nothing and never becomes ready, so the echo gate stays in force: the capture
// passes unchanged. It still drains its reference, as the real one does, so the tap never backs up.
class NullEchoCanceller final : public EchoCanceller {
  public:
    explicit NullEchoCanceller(std::unique_ptr<audio::TapReader> reference)
        : reference_(std::move(reference)), scratch_(kFrameSamples) {}

    Status process(std::span<float>, std::optional<std::chrono::microseconds>) override {
        if (reference_) {
            while (reference_->read(scratch_) == scratch_.size()) {
            }
        }
        return Status{};
    }

  private:
    std::unique_ptr<audio::TapReader> reference_;
    std::vector<float> scratch_;
};

}  // namespace vesk::pipeline
