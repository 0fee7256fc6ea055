#include "pipeline/backoff.h"

#include <gtest/gtest.h>

#include <set>

namespace vesk::pipeline {
namespace {

using namespace std::chrono_literals;

TEST(BackoffTest, JitterFromSubSecondNanoseconds) {
    EXPECT_DOUBLE_EQ(backoff_jitter(-5), 0.8);
    EXPECT_DOUBLE_EQ(backoff_jitter(0), 0.8);
    EXPECT_DOUBLE_EQ(backoff_jitter(999), 0.8 + 999 * 0.0004);
    EXPECT_DOUBLE_EQ(backoff_jitter(1'000), 0.8);
    EXPECT_DOUBLE_EQ(backoff_jitter(5'000'000'500), 1.0);
}

// Two directions that fail together must not retry in lockstep: the factor taken from the clock has to
// change from one moment to the next (a clock read at coarse resolution would give 0.8 every time).
TEST(BackoffTest, JitterFromTheClockVaries) {
    std::set<double> seen;
    for (int i = 0; i < 200 && seen.size() < 3; ++i) {
        seen.insert(backoff_jitter_now());
    }
    EXPECT_GE(seen.size(), 3u);
}

TEST(BackoffTest, TableByFailureCount) {
    const std::chrono::microseconds expected[] = {500ms, 1s, 2s, 4s, 8s, 15s, 15s, 15s};
    for (std::uint32_t n = 0; n < std::size(expected); ++n) {
        EXPECT_EQ(backoff_delay(kBackoffTable, n, 1.0), expected[n]) << n;
    }
    EXPECT_EQ(backoff_delay(kBackoffTable, 0, 0.8), 400ms);
    EXPECT_EQ(backoff_delay(kBackoffTable, 5, 1.1996), std::chrono::microseconds(17'994'000));
}

}  // namespace
}  // namespace vesk::pipeline
