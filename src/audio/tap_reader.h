#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "audio/sample_ring.h"

namespace vesk::audio {

// The consumer end of a playback stream's tap: a copy of what the stream gives the device (1 s ring),
// read by the echo canceller. Samples that do not fit are dropped by the producer.
class TapReader {
  public:
    explicit TapReader(std::shared_ptr<SampleRing> ring) : ring_(std::move(ring)) {}

    std::size_t available() const { return ring_->size(); }
    std::size_t read(std::span<float> out) { return ring_->pop(out); }

  private:
    std::shared_ptr<SampleRing> ring_;
};

}  // namespace vesk::audio
