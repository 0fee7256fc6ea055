/*
 * Turns a classified failure into a cooldown deadline measured from the caller's `now`, and wipes
 * deadline and streak on success. Nothing here locks, so whoever shares an EngineHealth must guard
 * it.
 */
#include "engines/router/engine_health.h"

#include <algorithm>

namespace vesk::engines {

void EngineHealth::record_failure(FailureCategory category, Clock::time_point now,
                                  const CooldownSettings& cooldowns) {
    switch (category) {
        case FailureCategory::NoCredit:
            cooldown_end = now + cooldowns.no_credit;
            break;
        case FailureCategory::InvalidKey:
            cooldown_end = now + cooldowns.invalid_key;
            break;
        case FailureCategory::RateLimited: {
            // Capping before the increment keeps the streak at 1 to 16. With the default settings
            // the 8th failure waits 2 s * 128 = 256 s; the 9th would wait 512 s and is cut to 300
            // s.
            rate_limit_streak = std::min(rate_limit_streak, kMaxStreak - 1) + 1;
            // With the streak capped at 16 the factor is at most 2^15: no overflow before the cap applies.
            const auto backoff = cooldowns.rate_limit_base * (std::int64_t{1} << (rate_limit_streak - 1));
            cooldown_end = now + std::min(backoff, cooldowns.rate_limit_max);
            break;
        }
        case FailureCategory::Refused:
        case FailureCategory::Network:
            break;
    }
}

void EngineHealth::record_success() {
    cooldown_end.reset();
    rate_limit_streak = 0;
}

}  // namespace vesk::engines
