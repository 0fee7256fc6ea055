/*
 * Checks with made-up time points that arming the gate for a moment keeps it closed until 300 ms
 * later, and that arming for an earlier moment leaves that end in place.
 */
#include "pipeline/echo/echo_gate.h"

#include <gtest/gtest.h>

namespace vesk::pipeline {
namespace {

using namespace std::chrono_literals;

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
