// The small shared routines of the engines: PCM conversions, secret masking and the error texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "engines/engine_error.h"
#include "engines/mask_secret.h"
#include "engines/pcm.h"
#include "support/case_name.h"

namespace vesk::engines {
namespace {

struct ToPcmCase {
    const char* name;
    float sample;
    std::int16_t expected;
};

class FloatToPcm16 : public ::testing::TestWithParam<ToPcmCase> {};

TEST_P(FloatToPcm16, ClampsScalesAndRoundsHalfAwayFromZero) {
    EXPECT_EQ(float_to_pcm16_sample(GetParam().sample), GetParam().expected) << GetParam().sample;
}

// Both signs scale by 32767, so -1.0 gives -32767 and -32768 never comes out. Infinities end at
// the clamp like other out-of-range samples. NaN compares false against both bounds, so
// comparisons alone do not settle it; the expected result is 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, FloatToPcm16,
    ::testing::Values(ToPcmCase{"Zero", 0.0f, 0}, ToPcmCase{"PlusOne", 1.0f, 32767},
                      ToPcmCase{"AbovePlusOneClamps", 1.5f, 32767}, ToPcmCase{"MinusOne", -1.0f, -32767},
                      ToPcmCase{"BelowMinusOneClamps", -1.5f, -32767},
                      ToPcmCase{"SmallPositiveRoundsUp", 0.00002f, 1},  // 0.65534 rounds up
                      ToPcmCase{"SmallNegativeRoundsDown", -0.00002f, -1},
                      ToPcmCase{"PlusHalfRoundsAwayFromZero", 0.5f, 16384},  // 16383.5, half away from zero
                      ToPcmCase{"MinusHalfRoundsAwayFromZero", -0.5f, -16384},
                      ToPcmCase{"BelowHalfAStepIsZero", 0.00001f, 0},  // 0.32767
                      ToPcmCase{"PlusInfinity", std::numeric_limits<float>::infinity(), 32767},
                      ToPcmCase{"MinusInfinity", -std::numeric_limits<float>::infinity(), -32767},
                      ToPcmCase{"NanIsSilence", std::numeric_limits<float>::quiet_NaN(), 0}),
    vesk::test::name_field);

TEST(PcmTest, SamplesBecomeLittleEndianBytes) {
    const std::vector<float> samples{-1.0f, 0.5f, 0.0f, 0.00002f};
    // -1.0 gives -32767, which is 0x8001 and goes out as 01 80; 0.5 gives 16384, 0x4000, as 00 40;
    // 0.00002 rounds to 1, as 01 00.
    const std::vector<std::uint8_t> expected{0x01, 0x80, 0x00, 0x40, 0x00, 0x00, 0x01, 0x00};
    EXPECT_EQ(float_to_pcm16(samples), expected);
    EXPECT_TRUE(float_to_pcm16({}).empty());
}

struct FromPcmCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::vector<float> expected;
};

class Pcm16ToFloat : public ::testing::TestWithParam<FromPcmCase> {};

// Exact comparison of floats works here: a 16-bit integer fits a float's 24-bit significand, and
// dividing by a power of two adds no rounding.
TEST_P(Pcm16ToFloat, ReadsLittleEndianAndScalesBy1Over32768) {
    EXPECT_EQ(pcm16_to_float(GetParam().bytes), GetParam().expected);
}

// The low byte comes first: 00 80 is 0x8000, or -32768, so exactly -1.0, while the largest value,
// 0x7FFF, stays just under 1.0. A sample takes two bytes, so in 00 40 7F the first pair gives
// 16384 / 32768 = 0.5 and the 7F is left over.
INSTANTIATE_TEST_SUITE_P(
    Cases, Pcm16ToFloat,
    ::testing::Values(FromPcmCase{"Empty", {}, {}}, FromPcmCase{"MostNegative", {0x00, 0x80}, {-1.0f}},
                      FromPcmCase{"MostPositive", {0xFF, 0x7F}, {32767.0f / 32768.0f}},
                      FromPcmCase{"HighByteOnly", {0x00, 0x01}, {256.0f / 32768.0f}},
                      FromPcmCase{"MinusOneStep", {0xFF, 0xFF}, {-1.0f / 32768.0f}},
                      FromPcmCase{"OddTrailingByteIsDropped", {0x00, 0x40, 0x7F}, {0.5f}},
                      FromPcmCase{"LoneByte", {0x11}, {}}),
    vesk::test::name_field);

TEST(PcmTest, RoundTripStaysWithinRoundingAndScaleMismatch) {
    std::vector<float> samples;
    for (int i = -1000; i <= 1000; ++i) {
        samples.push_back(static_cast<float>(i) / 1000.0f);
    }
    const auto back = pcm16_to_float(float_to_pcm16(samples));
    // The loop below indexes `back` by the positions of `samples`, so a length mismatch has to
    // stop the test here.
    ASSERT_EQ(back.size(), samples.size());
    // At full scale, 1.0 becomes 32767 and returns as 32767 / 32768, one whole step short. The
    // bound takes the half step plus the largest |x|, which is 1, making 1.5 steps; 1e-7 leaves
    // room for float rounding.
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Encoding scales by 32767 and decoding by 1/32768: half a step of rounding plus |x| / 32768.
        EXPECT_NEAR(back[i], samples[i], 1.5 / 32768.0 + 1e-7) << samples[i];
    }
}

struct MaskCase {
    const char* name;
    std::string_view text;
    std::string_view key;
    KeyPlacement placement;
    std::string_view expected;
};

class MaskSecret : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskSecret, HidesTheKey) {
    const auto& c = GetParam();
    EXPECT_EQ(mask_secret(c.text, c.key, c.placement), c.expected);
}

// Keys of 8 bytes or more are replaced wherever they occur, under both placements. Shorter ones
// are hidden under UrlQuery when they follow `key=`; the second `key=abc` comes after a space, so
// no ? or & is needed before it. Sixteen letters a hold two 8-byte keys side by side, giving two
// masks of three stars.
INSTANTIATE_TEST_SUITE_P(
    Cases, MaskSecret,
    ::testing::Values(MaskCase{"ShortKeyIsKept", "erro com abcdefg", "abcdefg", KeyPlacement::Header,
                               "erro com abcdefg"},  // 7 bytes: kept
                      MaskCase{"LongKeyEverywhere", "abcdefgh e abcdefgh", "abcdefgh", KeyPlacement::Header,
                               "*** e ***"},  // 8 bytes: everywhere
                      MaskCase{"ShortKeyInAUrlQuery", "GET /ws?key=abc&x=1 key=abc", "abc",
                               KeyPlacement::UrlQuery, "GET /ws?key=***&x=1 key=***"},
                      MaskCase{"HeaderKeyHasNoUrlRule", "GET /ws?key=abc", "abc", KeyPlacement::Header,
                               "GET /ws?key=abc"},  // header form: no URL rule
                      MaskCase{"LongKeyInAUrlQuery", "url ?key=sk-12345678 and sk-12345678", "sk-12345678",
                               KeyPlacement::UrlQuery, "url ?key=*** and ***"},
                      MaskCase{"EmptyKey", "nada", "", KeyPlacement::UrlQuery, "nada"},
                      MaskCase{"NonOverlappingFromTheLeft", "aaaaaaaaaaaaaaaa", "aaaaaaaa",
                               KeyPlacement::Header, "******"},  // non-overlapping, left first
                      MaskCase{"EmptyText", "", "abcdefgh", KeyPlacement::Header, ""}),
    vesk::test::name_field);

struct DisplayCase {
    const char* name;
    EngineError error;
    std::string_view expected;
};

class EngineErrorDisplay : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(EngineErrorDisplay, UsesTheFixedText) {
    EXPECT_EQ(GetParam().error.display(), GetParam().expected);
}

// The detail follows a fixed prefix, and timed_out() takes no detail. "{} literal" must come
// through untouched, so a detail cannot serve as a format string. The failure category tests pass
// such texts to classify_failure, so a prefix that gained one of its keywords would change the
// category.
INSTANTIATE_TEST_SUITE_P(
    Kinds, EngineErrorDisplay,
    ::testing::Values(DisplayCase{"MissingConfig", EngineError::missing_config("OPENAI_API_KEY"),
                                  "configuração ausente: OPENAI_API_KEY"},
                      DisplayCase{"ConnectFailed", EngineError::connect_failed("recusada"),
                                  "falha de conexão: recusada"},
                      DisplayCase{"RejectedKeepsBraces", EngineError::rejected("{} literal"),
                                  "o motor recusou a sessão: {} literal"},
                      DisplayCase{"TimedOut", EngineError::timed_out(), "o motor não respondeu a tempo"}),
    vesk::test::name_field);

}  // namespace
}  // namespace vesk::engines
