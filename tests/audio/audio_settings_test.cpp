/*
 * Checks the texts of audio errors, the millisecond overrides, the realtime switch, the playout
 * policies and the delay between attempts to reopen a stream. The parser is tried on plain strings
 * first; the later tests set real environment variables and call the functions that read them.
 * Those read the environment at each call, so one test can go through several values, and EnvGuard
 * puts the variables back afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "audio/audio_error.h"
#include "audio/playout_policy.h"
#include "audio/stream_base.h"
#include "audio/stream_options.h"
#include "support/case_name.h"

namespace vesk::audio {
namespace {

using std::chrono::microseconds;

TEST(AudioErrorText, EveryKindHasItsText) {
    EXPECT_EQ(AudioError::not_found(DeviceKind::Playback, "x").display_text(),
              "nenhum dispositivo de Playback corresponde a \"x\"");
    EXPECT_EQ(AudioError::ambiguous("c", {"A", "B"}).display_text(),
              "\"c\" é ambíguo; candidatos: [\"A\", \"B\"]");
    EXPECT_EQ(AudioError::stream_closed().display_text(), "o stream foi encerrado");
    EXPECT_EQ(AudioError::backend("Connection refused").display_text(),
              "erro do backend de áudio: Connection refused");
}

// expected_us is in microseconds while the text is in milliseconds; nullopt means that the text
// must be refused.
struct OverrideCase {
    const char* text;
    std::optional<long> expected_us;
};

class MsOverrideTest : public ::testing::TestWithParam<OverrideCase> {};

// A value no double holds: it used to throw out of the audio start-up.
const char* three_hundred_ten_digits() {
    // Static because the test parameters keep the bare pointer and are read long after this
    // function has returned.
    static const std::string digits(310, '9');
    return digits.c_str();
}

TEST_P(MsOverrideTest, ParsesDecimalMillisecondsOnly) {
    const auto got = parse_ms_override(GetParam().text);
    if (GetParam().expected_us) {
        ASSERT_TRUE(got) << GetParam().text;
        EXPECT_EQ(got->count(), *GetParam().expected_us);
    } else {
        EXPECT_FALSE(got) << GetParam().text;
    }
}

// Fractions count, so "12.5" gives 12500 µs and ".5" gives 500. One hour is the largest value
// accepted: "3600000" passes and "3600000.5" does not. "1e3", "inf" and " 5" are forms strtod
// would take, so the parser has to be stricter than that.
INSTANTIATE_TEST_SUITE_P(
    Cases, MsOverrideTest,
    ::testing::Values(OverrideCase{"250", 250'000}, OverrideCase{"+250", 250'000},
                      OverrideCase{"12.5", 12'500}, OverrideCase{"0", 0}, OverrideCase{"-5", std::nullopt},
                      OverrideCase{"abc", std::nullopt}, OverrideCase{"", std::nullopt},
                      OverrideCase{"+", std::nullopt}, OverrideCase{"1e3", std::nullopt},
                      OverrideCase{"inf", std::nullopt}, OverrideCase{" 5", std::nullopt},
                      OverrideCase{"5ms", std::nullopt}, OverrideCase{"1.2.3", std::nullopt},
                      OverrideCase{three_hundred_ten_digits(), std::nullopt},
                      OverrideCase{"99999999999999999999", std::nullopt},
                      OverrideCase{"3600000.5", std::nullopt}, OverrideCase{"3600000", 3'600'000'000},
                      OverrideCase{".5", 500}),
    [](const auto& param_info) { return vesk::test::case_name(param_info.param.text, param_info.index); });

// Remembers a variable and restores it at the end of the scope, including the case where it was
// not set. The environment belongs to the whole process, so a value left behind would reach later
// tests. The name is kept as a pointer and must outlive the guard.
class EnvGuard {
  public:
    explicit EnvGuard(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) {
            // Copied into a string, because a later setenv may invalidate what getenv returned.
            saved_ = v;
        }
    }
    ~EnvGuard() {
        if (saved_) {
            ::setenv(name_, saved_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    void set(const char* value) { ::setenv(name_, value, 1); }

  private:
    const char* name_;
    std::optional<std::string> saved_;
};

TEST(StreamOverrides, CaptureBufferAndRenderFillComeFromTheEnvironment) {
    EnvGuard capture("VESK_CAPTURE_BUFFER_MS");
    EnvGuard fill("VESK_RENDER_FILL_MS");
    const StreamOptions options;
    capture.set("+250");
    EXPECT_EQ(effective_capture_buffer(options), microseconds(250'000));
    capture.set("-5");
    // A refused value counts as no override, so the 100 ms of the default options applies, not
    // zero and not the 250 ms set earlier.
    EXPECT_EQ(effective_capture_buffer(options), microseconds(100'000));
    capture.set("abc");
    EXPECT_EQ(effective_capture_buffer(options), microseconds(100'000));
    fill.set("35");
    EXPECT_EQ(effective_render_fill(options), microseconds(35'000));
}

// The whole text is compared without regard to case: a prefix, an extra letter or a leading space
// leaves the priority on, and so does an unset variable.
TEST(StreamOverrides, RealtimePriorityOffOnlyForExactlyOff) {
    EXPECT_FALSE(realtime_priority_enabled(std::string_view("OFF")));
    EXPECT_FALSE(realtime_priority_enabled(std::string_view("oFf")));
    EXPECT_TRUE(realtime_priority_enabled(std::string_view("of")));
    EXPECT_TRUE(realtime_priority_enabled(std::string_view("offf")));
    EXPECT_TRUE(realtime_priority_enabled(std::string_view(" off")));
    EXPECT_TRUE(realtime_priority_enabled(std::nullopt));
}

TEST(PlayoutPolicies, TranslatingHonoursThePrebufferOverride) {
    // The guard comes before the unsetenv, so the caller's own value is saved before it is cleared
    // for the default checks.
    EnvGuard prebuffer("VESK_SPEECH_PREBUFFER_MS");
    ::unsetenv("VESK_SPEECH_PREBUFFER_MS");
    const auto t = PlayoutPolicy::translating();
    EXPECT_EQ(t.prebuffer, microseconds(60'000));
    EXPECT_EQ(t.max_queue, microseconds(3'000'000));
    EXPECT_EQ(t.start_wait, microseconds(40'000));
    EXPECT_EQ(t.fade, microseconds(3'000));
    EXPECT_EQ(t.pause_limit, microseconds(600'000));
    prebuffer.set("+90");
    EXPECT_EQ(PlayoutPolicy::translating().prebuffer, microseconds(90'000));
    prebuffer.set("x");
    EXPECT_EQ(PlayoutPolicy::translating().prebuffer, microseconds(60'000));
    // The pass-through policy never reads it.
    prebuffer.set("90");
    const auto p = PlayoutPolicy::pass_through();
    EXPECT_EQ(p.prebuffer, microseconds(30'000));
    EXPECT_EQ(p.max_queue, microseconds(150'000));
    EXPECT_EQ(p.start_wait, microseconds(20'000));
    EXPECT_EQ(p.fade, microseconds(2'000));
    EXPECT_EQ(p.pause_limit, microseconds(0));
}

TEST(ReopenDelay, DoublesUpToTwoSeconds) {
    // 200 ms doubled k times: k = 3 gives 1600, and k = 4 would give 3200 and is held at 2000.
    const long expected[] = {200, 400, 800, 1600, 2000, 2000, 2000};
    for (unsigned k = 0; k < std::size(expected); ++k) {
        EXPECT_EQ(reopen_delay(k).count(), expected[k]) << k;
    }
    // Doubling 200 forty times no longer fits in 32 bits, so the limit has to hold for large
    // counts too, without wrapping to a short delay.
    EXPECT_EQ(reopen_delay(40).count(), 2000);
}

}  // namespace
}  // namespace vesk::audio
