/*
 * Holds the closing time as one atomic count of microseconds since `base_`, which arming only
 * raises and the check compares with the current time. Times before `base_` count as 0.
 */
#include "pipeline/echo/echo_gate.h"

namespace vesk::pipeline {

std::uint64_t EchoGate::since_base_us(TimePoint t) const {
    const auto d = std::chrono::duration_cast<std::chrono::microseconds>(t - base_).count();
    return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

void EchoGate::arm(TimePoint heard_at) {
    const std::uint64_t wanted = since_base_us(heard_at + kHold);
    std::uint64_t current = mute_until_us_.load(std::memory_order_relaxed);
    // A failed exchange reloads `current`, so a later end stored by another thread stops the loop.
    while (current < wanted &&
           !mute_until_us_.compare_exchange_weak(current, wanted, std::memory_order_acq_rel)) {
    }
}

bool EchoGate::is_closed(TimePoint now) const {
    return since_base_us(now) < mute_until_us_.load(std::memory_order_acquire);
}

}  // namespace vesk::pipeline
