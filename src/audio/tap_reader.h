#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "audio/sample_ring.h"

namespace vesk::audio {

// A stream's device latency as the audio thread last measured it; read from any thread.
class LatencyCell {
  public:
    void set(std::chrono::microseconds latency) {
        value_us_.store(std::max<std::int64_t>(latency.count(), 0), std::memory_order_relaxed);
    }
    std::optional<std::chrono::microseconds> get() const {
        const std::int64_t v = value_us_.load(std::memory_order_relaxed);
        return v < 0 ? std::nullopt : std::optional(std::chrono::microseconds(v));
    }

  private:
    std::atomic<std::int64_t> value_us_{-1};  // -1: not reported
};

// The consumer end of a playback stream's tap: a copy of what the stream gives the device (1 s ring),
// read by the echo canceller. Samples that do not fit are dropped by the producer.
class TapReader {
  public:
    explicit TapReader(std::shared_ptr<SampleRing> ring, std::shared_ptr<const LatencyCell> latency = nullptr)
        : ring_(std::move(ring)), latency_(std::move(latency)) {}

    std::size_t available() const { return ring_->size(); }
    std::size_t read(std::span<float> out) { return ring_->pop(out); }
    // Drops the oldest samples (a reference that fell behind).
    std::size_t discard(std::size_t n) { return ring_->discard(n); }
    // How long a sample pushed into the tap takes to be heard, as the sound server reports it.
    std::optional<std::chrono::microseconds> latency() const {
        return latency_ ? latency_->get() : std::nullopt;
    }

  private:
    std::shared_ptr<SampleRing> ring_;
    std::shared_ptr<const LatencyCell> latency_;
};

}  // namespace vesk::audio
