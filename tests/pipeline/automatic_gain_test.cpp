/*
 * Checks an automatic gain stage that works on audio in place, one frame at a time, and the soft
 * limiter that keeps its output under full scale. The gain tests feed constant-level frames and
 * follow two values: the smoothed gain, learned from speech, and the applied gain, which the
 * samples get. Both carry over from frame to frame, so each test builds its own object and the
 * number of frames fed matters.
 */
#include "pipeline/automatic_gain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "audio/audio_format.h"
#include "support/case_name.h"
#include "test_audio.h"

namespace vesk::pipeline {
namespace {

using test::constant_frame;

struct LimitCase {
    const char* name;
    float in;
    float out;
};

class SoftLimitTest : public testing::TestWithParam<LimitCase> {};

TEST_P(SoftLimitTest, BendsAboveTheKnee) {
    // Up to 0.9 the value passes unchanged; above it the expected curve is 0.9 + 0.1 * tanh((|y| -
    // 0.9) / 0.1) with the sign kept. For 0.95 that is 0.9 + 0.1 * tanh(0.5), about 0.946. The
    // tolerance lets the input 50 be compared with 1.0 itself.
    EXPECT_NEAR(soft_limit(GetParam().in), GetParam().out, 1e-5f);
}

INSTANTIATE_TEST_SUITE_P(
    Values, SoftLimitTest,
    testing::Values(LimitCase{"BelowTheKneePasses", 0.5f, 0.5f},
                    LimitCase{"NegativeBelowTheKneePasses", -0.9f, -0.9f}, LimitCase{"Zero", 0.0f, 0.0f},
                    LimitCase{"OneBends", 1.0f, 0.9f + 0.1f * std::tanh(1.0f)},
                    LimitCase{"MinusOneBends", -1.0f, -(0.9f + 0.1f * std::tanh(1.0f))},
                    LimitCase{"JustAboveTheKneeBends", 0.95f, 0.9f + 0.1f * std::tanh(0.5f)},
                    LimitCase{"FarAboveEndsAtOne", 50.0f, 1.0f}),
    vesk::test::name_field);

TEST(SoftLimitTest, NeverReachesOneAndKeepsNaN) {
    for (float y = 0.9f; y < 1.2f; y += 0.001f) {
        EXPECT_LT(std::fabs(soft_limit(y)), 1.0f) << y;
    }
    EXPECT_LT(soft_limit(1.5f), 1.0f);
    // At this size tanh rounds to exactly 1 and 0.9f + 0.1f gives 1.0f, so the curve alone would
    // not keep the result strictly below one.
    EXPECT_LT(soft_limit(1e6f), 1.0f);
    EXPECT_GT(soft_limit(-1e6f), -1.0f);
    EXPECT_TRUE(std::isnan(soft_limit(std::numeric_limits<float>::quiet_NaN())));
}

TEST(AutomaticGainTest, MaximumFromDecibels) {
    EXPECT_FLOAT_EQ(AutomaticGain(20.0f).max_gain(), 10.0f);
    EXPECT_FLOAT_EQ(AutomaticGain(0.0f).max_gain(), 1.0f);
    // -6 dB would be a factor of about 0.5, but the maximum is never set below 1.
    EXPECT_FLOAT_EQ(AutomaticGain(-6.0f).max_gain(), 1.0f);
}

// A quiet speaker is lifted slowly, capped by the maximum; a loud one is pulled down fast but never
// below 0.5.
struct ConvergeCase {
    const char* name;
    float max_db;
    float level;
    int frames;
    float expected_gain;
};

class GainConvergeTest : public testing::TestWithParam<ConvergeCase> {};

TEST_P(GainConvergeTest, SettlesAtTargetWithinLimits) {
    const auto& c = GetParam();
    AutomaticGain gain(c.max_db);
    for (int i = 0; i < c.frames; ++i) {
        // A new frame each time, because process() rewrites the samples and a reused one would
        // feed the gain back into its own input.
        auto f = constant_frame(c.level);
        gain.process(f);
    }
    // A rise covers 2 % of the remaining distance per frame, so after 600 frames about 0.000005 of
    // it is left. A fall covers 30 %, which is why 60 frames are enough for the loud case.
    EXPECT_NEAR(gain.smoothed_gain(), c.expected_gain, 0.02f);
    EXPECT_FLOAT_EQ(gain.applied_gain(), gain.smoothed_gain());
}

INSTANTIATE_TEST_SUITE_P(
    Levels, GainConvergeTest,
    testing::Values(ConvergeCase{"QuietSpeakerIsLifted", 20.0f, 0.02f, 600, 5.0f},        // 0.1 / 0.02
                    ConvergeCase{"LiftIsCappedByTheMaximum", 20.0f, 0.005f, 600, 10.0f},  // capped at +20 dB
                    ConvergeCase{"ZeroDbNeverLifts", 0.0f, 0.02f, 600, 1.0f},  // 0 dB: never above 1
                    ConvergeCase{"LoudSpeakerIsPulledDownToHalf", 0.0f, 0.8f, 60, 0.5f},  // loud: down to 0.5
                    ConvergeCase{"AtTheTargetLevel", 20.0f, 0.1f, 600, 1.0f}),
    vesk::test::name_field);

TEST(AutomaticGainTest, RiseIsSlowFallIsFast) {
    AutomaticGain gain(20.0f);
    auto quiet = constant_frame(0.02f);
    gain.process(quiet);
    // The wanted gain is 0.1 / 0.02 = 5, so one frame moves from 1 to 1.08.
    EXPECT_NEAR(gain.smoothed_gain(), 1.0f + (5.0f - 1.0f) * 0.02f, 1e-5f);
    AutomaticGain loud_gain(20.0f);
    auto loud = constant_frame(0.4f);
    loud_gain.process(loud);
    // 0.1 / 0.4 would be 0.25, but the floor makes the wanted gain 0.5; one frame moves from 1 to
    // 0.85.
    EXPECT_NEAR(loud_gain.smoothed_gain(), 1.0f + (0.5f - 1.0f) * 0.3f, 1e-5f);
}

// Quiet frames after speech ease the applied gain 10 % of the way per frame towards
// min(G, max(G / 4, 1)) and leave G alone.
struct QuietCase {
    const char* name;
    float level;  // of the speech that set G
    float expected_rest;
};

class QuietEaseTest : public testing::TestWithParam<QuietCase> {};

TEST_P(QuietEaseTest, EasesTowardsRestingGain) {
    AutomaticGain gain(20.0f);
    for (int i = 0; i < 2000; ++i) {
        auto f = constant_frame(GetParam().level);
        gain.process(f);
    }
    const float g = gain.smoothed_gain();
    const float p = gain.applied_gain();
    auto silence = constant_frame(0.0f);
    gain.process(silence);
    EXPECT_FLOAT_EQ(gain.smoothed_gain(), g);
    // With G = 8 the resting gain is 2, so one silent frame takes the applied gain from 8 to 7.4.
    // With G = 0.5 the resting gain is G itself and nothing moves.
    EXPECT_NEAR(gain.applied_gain(), p + (GetParam().expected_rest - p) * 0.1f, 1e-4f);
}

INSTANTIATE_TEST_SUITE_P(Gains, QuietEaseTest,
                         testing::Values(QuietCase{"QuarterBelowOneRestsAtOne", 0.025f, 1.0f},  // G = 4
                                         QuietCase{"RestsAtAQuarterOfTheGain", 0.0125f, 2.0f},  // G = 8
                                         QuietCase{"GainBelowOneStays", 0.2f,
                                                   0.5f}),  // G = 0.5 stays below 1
                         vesk::test::name_field);

TEST(AutomaticGainTest, RampsLinearlyAcrossTheFrame) {
    AutomaticGain gain(20.0f);
    auto f = constant_frame(0.02f);
    gain.process(f);
    const float g = gain.applied_gain();
    // Sample i (1-based) gets 1 + i (g - 1) / 960.
    EXPECT_NEAR(f[0], 0.02f * (1.0f + (g - 1.0f) / 960.0f), 1e-7f);
    // Sample 480 of 960 is halfway: with g = 1.08 it gets 1.04. The last sample gets g in full, so
    // the next frame can start there without a jump.
    EXPECT_NEAR(f[479], 0.02f * (1.0f + 480.0f * (g - 1.0f) / 960.0f), 1e-7f);
    EXPECT_NEAR(f[959], 0.02f * g, 1e-7f);
}

TEST(AutomaticGainTest, OutputIsLimitedBelowOne) {
    AutomaticGain gain(20.0f);
    for (int i = 0; i < 500; ++i) {
        auto f = constant_frame(0.005f);
        gain.process(f);
    }
    // A sudden full-scale sample with a gain near 10 stays under 1.
    auto f = constant_frame(0.005f);
    // Index 10 is early in the ramp, so the spike still gets almost the old gain, however far this
    // frame pulls it down: about 9.9 before limiting.
    f[10] = 0.99f;
    gain.process(f);
    EXPECT_LT(f[10], 1.0f);
    EXPECT_GT(f[10], 0.97f);
}

}  // namespace
}  // namespace vesk::pipeline
