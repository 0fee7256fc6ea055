#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "pipeline/audio_frame.h"

namespace vesk::pipeline {

// Silences the microphone while the other side's translated voice is audible: the inbound direction arms
// it for every voiced piece it plays, the outbound direction obeys it. Shared by both; lock-free.
class EchoGate {
  public:
    static constexpr std::chrono::milliseconds kHold{300};

    explicit EchoGate(TimePoint base) : base_(base) {}

    // Keeps the gate closed until heard_at + 300 ms (never shortens it).
    void arm(TimePoint heard_at);
    bool is_closed(TimePoint now) const;
    std::uint64_t mute_until_us() const { return mute_until_us_.load(std::memory_order_acquire); }

  private:
    std::uint64_t since_base_us(TimePoint t) const;

    TimePoint base_;
    std::atomic<std::uint64_t> mute_until_us_{0};
};

}  // namespace vesk::pipeline
