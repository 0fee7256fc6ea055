#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "engines/router/failure_category.h"

namespace vesk::engines {

// How long a failing engine is left aside.
struct CooldownSettings {
    std::chrono::milliseconds no_credit{std::chrono::seconds(1800)};
    std::chrono::milliseconds invalid_key{std::chrono::seconds(600)};
    std::chrono::milliseconds rate_limit_base{std::chrono::seconds(2)};
    std::chrono::milliseconds rate_limit_max{std::chrono::seconds(300)};
};

// The router's view of one queue entry: whether it is cooling down and how many rate-limit failures it had
// in a row. Plain value; the router keeps its table behind a mutex.
struct EngineHealth {
    using Clock = std::chrono::steady_clock;
    static constexpr std::uint32_t kMaxStreak = 16;

    std::optional<Clock::time_point> cooldown_end;
    std::uint32_t rate_limit_streak = 0;

    // No credit and a bad key cool down for a fixed time; rate limits back off exponentially from the
    // base up to the maximum. Refusals and network failures leave the health as it was.
    void record_failure(FailureCategory category, Clock::time_point now, const CooldownSettings& cooldowns);
    // A successful open: healthy again.
    void record_success();
    // A cooldown that ends exactly now is over.
    bool is_cooling(Clock::time_point now) const { return cooldown_end && *cooldown_end > now; }

    bool operator==(const EngineHealth&) const = default;
};

}  // namespace vesk::engines
