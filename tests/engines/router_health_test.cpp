/*
 * Checks how long an engine is held back after a failure, and how a UTC hour is taken from a Unix
 * time. Each failure is recorded with an explicit time and category, which may set cooldown_end
 * and change the streak; a success clears both. No real clock is read, so the expected ends are
 * exact.
 */
#include "engines/router/engine_health.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "engines/router/router_clock.h"

namespace vesk::engines {
namespace {

using namespace std::chrono_literals;
using Clock = EngineHealth::Clock;

const Clock::time_point kNow = Clock::time_point{} + 10h;

// Each wait is 2 to the power of the streak, capped at 300: the eighth gives 256 and the ninth
// would be 512. Every failure is recorded at the same kNow, so an end is counted from that
// failure's time and not from the previous end.
TEST(EngineHealthTest, RateLimitBacksOffExponentiallyUpToFiveMinutes) {
    EngineHealth health;
    std::vector<std::int64_t> seconds;
    for (int i = 0; i < 20; ++i) {
        health.record_failure(FailureCategory::RateLimited, kNow, CooldownSettings{});
        seconds.push_back(
            std::chrono::duration_cast<std::chrono::seconds>(*health.cooldown_end - kNow).count());
    }
    EXPECT_EQ(seconds, (std::vector<std::int64_t>{2,   4,   8,   16,  32,  64,  128, 256, 300, 300,
                                                  300, 300, 300, 300, 300, 300, 300, 300, 300, 300}));
    EXPECT_EQ(health.rate_limit_streak, EngineHealth::kMaxStreak);
}

TEST(EngineHealthTest, SuccessResetsTheStreak) {
    EngineHealth health;
    for (int i = 0; i < 5; ++i) {
        health.record_failure(FailureCategory::RateLimited, kNow, CooldownSettings{});
    }
    EXPECT_EQ(*health.cooldown_end, kNow + 32s);
    health.record_success();
    EXPECT_EQ(health, EngineHealth{});
    health.record_failure(FailureCategory::RateLimited, kNow, CooldownSettings{});
    EXPECT_EQ(*health.cooldown_end, kNow + 2s);
}

TEST(EngineHealthTest, FixedCooldownsAndFailuresThatKeepTheHealth) {
    EngineHealth health;
    health.record_failure(FailureCategory::InvalidKey, kNow, CooldownSettings{});
    EXPECT_EQ(*health.cooldown_end, kNow + 600s);
    // The later failure replaces the earlier end: 1 s plus 1800 s is 1801 s.
    health.record_failure(FailureCategory::NoCredit, kNow + 1s, CooldownSettings{});
    EXPECT_EQ(*health.cooldown_end, kNow + 1801s);
    EXPECT_EQ(health.rate_limit_streak, 0u);

    // Refusals and network failures leave an earlier cooldown and streak as they were.
    health.record_failure(FailureCategory::RateLimited, kNow, CooldownSettings{});
    const EngineHealth before = health;
    health.record_failure(FailureCategory::Refused, kNow + 5s, CooldownSettings{});
    health.record_failure(FailureCategory::Network, kNow + 5s, CooldownSettings{});
    EXPECT_EQ(health, before);
}

TEST(EngineHealthTest, CoolingEndsAtItsEndInstant) {
    EngineHealth health;
    EXPECT_FALSE(health.is_cooling(kNow));
    health.record_failure(FailureCategory::RateLimited, kNow, CooldownSettings{});
    EXPECT_TRUE(health.is_cooling(kNow + 1999ms));
    EXPECT_FALSE(health.is_cooling(kNow + 2s));
}

TEST(RouterClockTest, UtcHour) {
    EXPECT_EQ(utc_hour_of(0), 0u);
    EXPECT_EQ(utc_hour_of(3599), 0u);
    EXPECT_EQ(utc_hour_of(3600), 1u);
    EXPECT_EQ(utc_hour_of(23 * 3600 + 3599), 23u);
    EXPECT_EQ(utc_hour_of(24 * 3600), 0u);
    EXPECT_EQ(utc_hour_of(1'765'620'000), 10u);  // 2025-12-13 10:00:00 UTC
    // Times before the epoch give 0 and do not wrap backwards, which for -1 would have been hour
    // 23.
    EXPECT_EQ(utc_hour_of(-1), 0u);
    EXPECT_EQ(utc_hour_of(-100'000), 0u);
}

}  // namespace
}  // namespace vesk::engines
