/*
 * Checks the share of expected samples a stream delivered, and the warning built from the capture
 * and playback shares, at 48000 frames per second.
 */
#include "app/sample_loss.h"

#include <gtest/gtest.h>

namespace vesk::app {
namespace {

audio::StreamStats ran(std::uint64_t delivered, std::uint64_t seconds, std::uint32_t nanos = 0) {
    audio::StreamStats s;
    s.delivered_frames = delivered;
    s.elapsed_seconds = seconds;
    s.elapsed_nanoseconds = nanos;
    return s;
}

TEST(SampleLoss, WarnsBelowNinetyEightPercentWithBothFractions) {
    // 45600 of 48000 frames give 0.95, and 240000 over 5 s give 1.0.
    EXPECT_EQ(sample_loss_warning("saída", ran(45600, 1), ran(240000, 5)),
              "[saída] aviso: perda de amostras (captura Some(0.95), reprodução Some(1.0))");
    // Under a second of running gives None even with no frames at all, while 90000 of 96000 is
    // 0.9375 and still warns.
    EXPECT_EQ(sample_loss_warning("entrada", ran(0, 0, 900'000'000), ran(90000, 2)),
              "[entrada] aviso: perda de amostras (captura None, reprodução Some(0.9375))");
    EXPECT_EQ(sample_loss_warning("saída", ran(47040, 1), ran(0, 0)), std::nullopt);  // exactly 0.98
    EXPECT_EQ(sample_loss_warning("saída", ran(10, 0), ran(10, 0)), std::nullopt);    // too early to tell
}

TEST(SampleLoss, UsesTheFractionalRunningTime) {
    // 1.5 s of running with 1 s of samples delivered is a real loss.
    EXPECT_NEAR(*delivered_fraction(ran(48000, 1, 500'000'000)), 2.0 / 3.0, 1e-12);
}

}  // namespace
}  // namespace vesk::app
