#include "pipeline/backoff.h"

#include <gtest/gtest.h>

#include "pipeline/echo_gate.h"

namespace vesk::pipeline {
namespace {

using namespace std::chrono_literals;

TEST(BackoffTest, JitterFromSubSecondNanoseconds) {
    EXPECT_DOUBLE_EQ(backoff_jitter(-5), 0.8);
    EXPECT_DOUBLE_EQ(backoff_jitter(0), 0.8);
    EXPECT_DOUBLE_EQ(backoff_jitter(999), 0.8 + 999 * 0.0004);
    EXPECT_DOUBLE_EQ(backoff_jitter(1'000), 0.8);
    EXPECT_DOUBLE_EQ(backoff_jitter(5'000'000'500), 1.0);
    const double now = backoff_jitter_now();
    EXPECT_GE(now, 0.8);
    EXPECT_LT(now, 1.2);
}

TEST(BackoffTest, TableByFailureCount) {
    const std::chrono::microseconds expected[] = {500ms, 1s, 2s, 4s, 8s, 15s, 15s, 15s};
    for (std::uint32_t n = 0; n < std::size(expected); ++n) {
        EXPECT_EQ(backoff_delay(kBackoffTable, n, 1.0), expected[n]) << n;
    }
    EXPECT_EQ(backoff_delay(kBackoffTable, 0, 0.8), 400ms);
    EXPECT_EQ(backoff_delay(kBackoffTable, 5, 1.1996), std::chrono::microseconds(17'994'000));
}

TEST(EchoGateTest, ClosedUntilThreeHundredMsAfterHeard) {
    const TimePoint base{std::chrono::hours(2)};
    EchoGate gate(base);
    EXPECT_FALSE(gate.is_closed(base));
    gate.arm(base + 1s);
    EXPECT_TRUE(gate.is_closed(base + 1299ms));
    EXPECT_FALSE(gate.is_closed(base + 1300ms));
    gate.arm(base + 500ms);  // an earlier piece never shortens the gate
    EXPECT_EQ(gate.mute_until_us(), 1'300'000u);
}

}  // namespace
}  // namespace vesk::pipeline
