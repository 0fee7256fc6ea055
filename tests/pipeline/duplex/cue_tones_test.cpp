/*
 * Checks the shape of each synthesized cue: length, pitch of the opening tone, peak level and
 * fade-in, and for CueOn also the gap and the second tone. All positions are sample counts at 48
 * kHz, written as milliseconds times 48.
 */
#include "pipeline/duplex/cue_tones.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vesk::pipeline {
namespace {

struct CueCase {
    CueKind kind;
    std::size_t samples;
    double first_hz;
};

// Counts upward zero crossings in [begin, end) to estimate the tone's frequency.
double frequency(const std::vector<float>& s, std::size_t begin, std::size_t end) {
    // Each crossing is one period. In 50 ms, 2'400 samples, a 660 Hz tone gives 33, and 33 * 48000
    // / 2400 = 660. One crossing more or less moves the result by 20 Hz, which the 25 Hz tolerance
    // absorbs. The range must not be empty.
    int crossings = 0;
    for (std::size_t i = begin + 1; i < end; ++i) {
        crossings += (s[i - 1] <= 0.0f && s[i] > 0.0f) ? 1 : 0;
    }
    return crossings * 48000.0 / static_cast<double>(end - begin);
}

TEST(CueTones, LengthsFrequenciesFadesAndGaps) {
    for (const CueCase& c : {CueCase{CueKind::CueOn, (70 + 40 + 90) * 48, 660},
                             CueCase{CueKind::CueOff, (70 + 40 + 90) * 48, 880},
                             CueCase{CueKind::CueDropped, (3 * 60 + 2 * 40) * 48, 330},
                             CueCase{CueKind::CueMuted, 180 * 48, 440}}) {
        const auto s = synthesize_cue(c.kind);
        ASSERT_EQ(s.size(), c.samples);
        EXPECT_NEAR(frequency(s, 0, 50 * 48), c.first_hz, 25.0);
        // The playback test finds where a cue starts by relying on this zero sample.
        EXPECT_EQ(s.front(), 0.0f);
        float peak = 0;
        for (float v : s) {
            peak = std::max(peak, std::abs(v));
        }
        EXPECT_NEAR(peak, 0.16f, 0.002f);
        // The fade-in: nothing louder than the ramp allows in the first 5 ms.
        for (std::size_t i = 0; i < 240; ++i) {
            EXPECT_LE(std::abs(s[i]), 0.16f * static_cast<float>(i) / 240.0f + 1e-6f);
        }
    }
    const auto on = synthesize_cue(CueKind::CueOn);
    for (std::size_t i = 70 * 48; i < 110 * 48; ++i) {
        ASSERT_EQ(on[i], 0.0f) << "the 40 ms gap at " << i;
    }
    // CueOn rises: its second tone starts after 70 + 40 ms and lasts 90 ms.
    EXPECT_NEAR(frequency(on, 110 * 48, 200 * 48), 880, 25.0);
}

}  // namespace
}  // namespace vesk::pipeline
