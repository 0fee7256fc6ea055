/*
 * Feeds a playout queue by hand and checks what comes out, down to single samples. Each test
 * appends audio stamped with an arrival time, then pulls device-sized requests at later times and
 * reads the output, the queue length, the playing state and the counters. Times are offsets from
 * one fixed point, so no real clock or audio device takes part. Sample counts follow from 48
 * samples per millisecond, so 480 samples are 10 ms. The rules covered are when playback starts,
 * skipped silence, fades, underruns, the maximum queue, shortened pauses and discarding.
 */
#include "audio/playout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <numeric>
#include <vector>

#include "support/case_name.h"

namespace vesk::audio {
namespace {

using namespace std::chrono_literals;

// Zero point for every arrival and request time; since the tests pass the time in, results don't
// depend on how fast the machine runs.
const TimePoint t0{};

// A flat level makes fades easy to read: an output sample divided by the level is the gain applied
// to it.
std::vector<float> constant(std::size_t n, float value) {
    return std::vector<float>(n, value);
}

// Starts at sin(0) = 0, so a test for sound must look at a run of samples and not just the first
// one.
std::vector<float> tone(std::size_t n, float amplitude = 0.5f) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = amplitude * static_cast<float>(
                               std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48000.0));
    }
    return v;
}

// The buffer is prefilled with 99 so that any sample the queue leaves unwritten shows up as sound
// instead of passing for silence.
std::vector<float> produce(Playout& p, std::size_t n, TimePoint now) {
    std::vector<float> out(n, 99.0f);
    p.produce(out, now);
    return out;
}

bool all_zero(const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float s) { return s == 0.0f; });
}

// --- Start rule -------------------------------------------------------------------------------------

struct StartCase {
    const char* what;
    PlayoutPolicy policy;
    std::size_t queued;
    // Time from the append to the one request that follows it.
    std::chrono::microseconds since_arrival;
    bool starts;
};

class StartRuleTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartRuleTest, StartsOnPrebufferOrAfterTheStartWait) {
    const auto& c = GetParam();
    Playout p(c.policy);
    p.append(constant(c.queued, 0.25f), t0);
    const auto out = produce(p, 480, t0 + c.since_arrival);
    // Samples leaving the queue also count as a start, so the check does not hinge on what
    // playing() says after a request that empties it, as in the case with 480 queued.
    EXPECT_EQ(p.playing() || p.queued() < c.queued, c.starts) << c.what;
    EXPECT_EQ(all_zero(out), !c.starts) << c.what;
}

// Cases sit on both sides of each limit. Translating starts at 2880 samples (60 ms) but not at
// 2879, or once 40 ms have passed since the arrival but not at 39.999 ms. Pass-through starts with
// 30 ms queued, or after 20 ms with less.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartRuleTest,
    ::testing::Values(
        StartCase{"translating, 30 ms queued, fresh", PlayoutPolicy::translating(), 1440, 10ms, false},
        StartCase{"translating, 30 ms queued, 39.999 ms quiet", PlayoutPolicy::translating(), 1440, 39999us,
                  false},
        StartCase{"translating, 30 ms queued, start wait reached", PlayoutPolicy::translating(), 1440, 40ms,
                  true},
        StartCase{"translating, one sample short of prebuffer", PlayoutPolicy::translating(), 2879, 0ms,
                  false},
        StartCase{"translating, prebuffer reached", PlayoutPolicy::translating(), 2880, 0ms, true},
        StartCase{"pass-through, prebuffer reached", PlayoutPolicy::pass_through(), 1440, 0ms, true},
        StartCase{"pass-through, 10 ms queued, fresh", PlayoutPolicy::pass_through(), 480, 19ms, false},
        StartCase{"pass-through, 10 ms queued, start wait reached", PlayoutPolicy::pass_through(), 480, 20ms,
                  true}),
    [](const auto& param_info) { return vesk::test::case_name(param_info.param.what, param_info.index); });

// Ten seconds is far beyond the 40 ms start wait, so this shows that waiting alone starts nothing
// without samples queued.
TEST(StartRule, EmptyQueueStaysSilentWhateverTheTime) {
    Playout p(PlayoutPolicy::translating());
    EXPECT_TRUE(all_zero(produce(p, 480, t0 + 10s)));
    EXPECT_FALSE(p.playing());
}

// --- Lead-in silence -------------------------------------------------------------------------------

// Speech starting from idle behind queued silence (what the economy gate's pre-roll looks like when an
// engine sends it back): whether the first 10 ms request already sounds, and how much is left queued.
struct LeadInCase {
    const char* what;
    PlayoutPolicy policy;
    bool playing_before;  // 10 ms of an earlier chunk is still queued and playing when these arrive
    std::size_t silence;  // samples of silence ahead
    std::size_t voice;    // samples of voice behind it (0: silence alone)
    // Judged on the first 48 samples (1 ms) of the request.
    bool sounds_at_once;
    // Samples still queued after that request, so skipped silence shows up as a shorter queue.
    std::size_t left;
};

class LeadInTest : public ::testing::TestWithParam<LeadInCase> {};

TEST_P(LeadInTest, SilenceAheadOfVoiceIsSkippedWhenStartingFromIdle) {
    const auto& c = GetParam();
    Playout p(c.policy);
    // Of the 4800 samples, 480 and then 3840 are taken, which leaves 480 (10 ms). The queue must
    // still be playing here, or the arrival below would count as a start from idle.
    if (c.playing_before) {
        p.append(constant(4800, 0.5f), t0);
        produce(p, 480, t0);
        produce(p, 3840, t0 + 10ms);
        ASSERT_TRUE(p.playing());
        ASSERT_EQ(p.queued(), 480u);
    }
    std::vector<float> arrival(c.silence, 0.0f);
    const auto voice = tone(c.voice);
    arrival.insert(arrival.end(), voice.begin(), voice.end());
    p.append(arrival, t0 + 100ms);
    const auto out = produce(p, 480, t0 + 100ms);
    // Any non-zero sample will do: the tone begins at zero and a fade-in may still be holding it
    // down.
    EXPECT_EQ(std::any_of(out.begin(), out.begin() + 48, [](float s) { return s != 0.0f; }), c.sounds_at_once)
        << c.what;
    EXPECT_EQ(p.queued(), c.left) << c.what;
}

// The first case drops all 14400 silent samples and plays 480 of the 4800 voiced ones, leaving
// 4320. Silence alone loses only what was played: 14400 - 480 = 13920. Pass-through keeps
// everything: 4800 + 1440 - 480 = 5760. When already playing, 480 + 14400 + 4800 - 480 = 19200
// remain.
INSTANTIATE_TEST_SUITE_P(
    Cases, LeadInTest,
    ::testing::Values(LeadInCase{"300 ms of silence ahead of 100 ms of voice", PlayoutPolicy::translating(),
                                 false, 14400, 4800, true, 4320},
                      LeadInCase{"silence alone plays as it came", PlayoutPolicy::translating(), false, 14400,
                                 0, false, 13920},
                      LeadInCase{"pass-through keeps its silence", PlayoutPolicy::pass_through(), false, 4800,
                                 1440, false, 5760},
                      LeadInCase{"already playing: a pause inside speech stays", PlayoutPolicy::translating(),
                                 true, 14400, 4800, true, 19200}),
    [](const auto& param_info) { return vesk::test::case_name(param_info.param.what, param_info.index); });

// The lead-in may come in pieces: the first, long enough to start, plays as silence; the voice that
// follows behind more silence still starts at once.
TEST(LeadIn, SilenceAlreadyStartedIsCutShortWhenVoiceQueuesBehindIt) {
    // After the first request 2400 silent samples are left, and 11520 more arrive ahead of the
    // voice. All 13920 must go for the next request to begin with the voice and leave 4800 - 480 =
    // 4320.
    Playout p(PlayoutPolicy::translating());
    p.append(constant(2880, 0.0f), t0);
    EXPECT_TRUE(all_zero(produce(p, 480, t0)));
    ASSERT_TRUE(p.playing());
    std::vector<float> rest(11520, 0.0f);
    const auto voice = tone(4800);
    rest.insert(rest.end(), voice.begin(), voice.end());
    p.append(rest, t0 + 5ms);
    const auto out = produce(p, 480, t0 + 10ms);
    EXPECT_TRUE(std::any_of(out.begin(), out.begin() + 48, [](float s) { return s != 0.0f; }));
    EXPECT_EQ(p.queued(), 4320u);
}

// A lone 30 ms chunk with the translating policy: it waits for the start wait, fades in over 3 ms
// (144 samples) and fades out over 3 ms at its end. Requests of 400 samples every 10 ms, so its end does
// not fall on a request boundary.
TEST(Playout, LoneChunkWaitsFadesInAndOut) {
    // 1440 samples are below the 2880 prebuffer, so only the start wait can begin playback. At 400
    // per request the chunk lasts 3.6 requests, which puts its end 240 samples into the fourth
    // one.
    Playout p(PlayoutPolicy::translating());
    p.append(constant(1440, 0.5f), t0);
    std::vector<float> played;
    std::optional<std::chrono::milliseconds> first_sound;
    for (int tick = 1; tick <= 10; ++tick) {
        const auto now = t0 + std::chrono::milliseconds(10 * tick);
        const auto out = produce(p, 400, now);
        if (!all_zero(out) && !first_sound) {
            first_sound = std::chrono::milliseconds(10 * tick);
        }
        // Collecting from the first sounding request on makes played[0] the chunk's first sample,
        // so the indexes below are positions within the chunk.
        if (first_sound) {
            played.insert(played.end(), out.begin(), out.end());
        }
    }
    ASSERT_TRUE(first_sound);
    EXPECT_EQ(*first_sound, 40ms);
    ASSERT_GE(played.size(), 1440u);
    for (std::size_t i = 0; i < 144; ++i) {
        // The ramp starts at exactly zero: sample 72 has gain 0.5 and so the value 0.25.
        EXPECT_FLOAT_EQ(played[i], 0.5f * static_cast<float>(i) / 144.0f) << i;
    }
    EXPECT_FLOAT_EQ(played[700], 0.5f);
    for (std::size_t j = 0; j < 144; ++j) {
        // Mirror of the fade-in, ending on zero: sample 1296 has gain 143/144 and sample 1439 has
        // gain 0.
        EXPECT_FLOAT_EQ(played[1440 - 144 + j], 0.5f * static_cast<float>(143 - j) / 144.0f) << j;
    }
    EXPECT_TRUE(std::all_of(played.begin() + 1440, played.end(), [](float s) { return s == 0.0f; }));
    EXPECT_FALSE(p.playing());
}

// Emptying the queue does not stop playback by itself; the next request, which finds nothing,
// does. From then on the start rule applies afresh, so 20 ms of new audio has to wait out the 40
// ms counted from its arrival at 70 ms.
TEST(Playout, UnderrunNeedsThePrebufferAgain) {
    Playout p(PlayoutPolicy::translating());
    p.append(constant(2880, 0.5f), t0);
    produce(p, 2880, t0);  // plays all 60 ms
    EXPECT_TRUE(p.playing());
    produce(p, 480, t0 + 60ms);  // runs dry
    EXPECT_FALSE(p.playing());
    p.append(constant(960, 0.5f), t0 + 70ms);
    EXPECT_TRUE(all_zero(produce(p, 480, t0 + 80ms)));  // 20 ms queued, fresh: waits
    const auto out = produce(p, 480, t0 + 110ms);       // start wait over
    EXPECT_EQ(out[0], 0.0f);                            // faded in again from zero
    EXPECT_GT(out[479], 0.4f);
}

// --- Underrun accounting ----------------------------------------------------------------------------

struct UnderrunCase {
    const char* what;
    float level;  // of the audio that ran dry
    // Time from the request that ran dry to the next arrival.
    std::chrono::milliseconds gap;
    // The gap in samples, or 0 when it does not count as an underrun in speech.
    std::uint64_t expected;
};

class UnderrunTest : public ::testing::TestWithParam<UnderrunCase> {};

TEST_P(UnderrunTest, CountsGapsInsideSpeechOnly) {
    const auto& c = GetParam();
    Playout p(PlayoutPolicy::translating());
    p.append(constant(2880, c.level), t0);
    // Asks for 120 samples more than are queued, so this same request runs dry and the gap is
    // measured from its time, t0.
    produce(p, 3000, t0);  // plays it and runs dry at t0
    p.append(constant(480, c.level), t0 + c.gap);
    // Read straight after the append: the arrival ends the gap and settles its length, with no
    // further request needed.
    EXPECT_EQ(p.underrun_in_speech_samples(), c.expected) << c.what;
}

// A counted gap is worth 48 samples per millisecond: 299 ms gives 14352. At 300 ms the whole gap
// is dropped, not capped at the limit.
INSTANTIATE_TEST_SUITE_P(Cases, UnderrunTest,
                         ::testing::Values(UnderrunCase{"voiced, 100 ms gap", 0.1f, 100ms, 4800},
                                           UnderrunCase{"voiced, 299 ms gap", 0.1f, 299ms, 14352},
                                           UnderrunCase{"voiced, 300 ms gap is a pause", 0.1f, 300ms, 0},
                                           UnderrunCase{"silence, 100 ms gap", 0.0f, 100ms, 0},
                                           UnderrunCase{"just below voicing", 0.0055f, 100ms, 0}),
                         [](const auto& param_info) {
                             return vesk::test::case_name(param_info.param.what, param_info.index);
                         });

// The gap runs from the request that found nothing, at 10 ms, to the arrival at 60 ms: 50 ms, or
// 2400 samples. Measured from the request that drained the queue it would be 2880.
TEST(Underrun, QueueRunningDryOnARequestBoundaryStillCountsAsSpeech) {
    Playout p(PlayoutPolicy::translating());
    p.append(constant(2880, 0.1f), t0);
    produce(p, 2880, t0);        // exactly drained, still playing
    produce(p, 480, t0 + 10ms);  // nothing to copy: the underrun
    p.append(constant(480, 0.1f), t0 + 60ms);
    EXPECT_EQ(p.underrun_in_speech_samples(), 2400u);
}

// The first arrival closes the gap at 50 ms, which is 2400 samples; the second must add nothing,
// although no request came in between.
TEST(Underrun, OnlyTheFirstArrivalAfterTheUnderrunCounts) {
    Playout p(PlayoutPolicy::translating());
    p.append(constant(2880, 0.1f), t0);
    produce(p, 3000, t0);
    p.append(constant(480, 0.1f), t0 + 50ms);
    p.append(constant(480, 0.1f), t0 + 100ms);
    EXPECT_EQ(p.underrun_in_speech_samples(), 2400u);
}

TEST(Underrun, DeviceStarvedCountsOnlyWhileSpeechPlays) {
    struct Case {
        const char* what;
        float level;
        // Zero means no request is made at all, so playback never starts.
        std::size_t produced;  // before the device starves
        std::uint64_t expected;
    };
    for (const Case c : {Case{"mid-speech", 0.1f, 960, 2400}, Case{"in a pause", 0.0f, 960, 0},
                         Case{"before playback started", 0.1f, 0, 0}}) {
        Playout p(PlayoutPolicy::translating());
        // The larger amount leaves audio queued after the request, so the queue itself never runs
        // dry and only the device's report can raise the counter.
        p.append(constant(c.produced > 0 ? 9600 : 480, c.level), t0);
        if (c.produced > 0) {
            produce(p, c.produced, t0);
        }
        // The reported samples are added as they are and at once, without waiting for an arrival.
        p.device_starved(2400);
        EXPECT_EQ(p.underrun_in_speech_samples(), c.expected) << c.what;
    }
}

// --- Maximum queue ----------------------------------------------------------------------------------

struct TrimCase {
    const char* what;
    PlayoutPolicy policy;
    std::size_t burst;
    // Kept and trimmed samples add up to the burst.
    std::size_t kept;
    std::uint64_t trimmed;
};

class TrimTest : public ::testing::TestWithParam<TrimCase> {};

// No request is made: the append alone does the trimming.
TEST_P(TrimTest, KeepsThreeQuartersOfTheMaximum) {
    const auto& c = GetParam();
    Playout p(c.policy);
    p.append(constant(c.burst, 0.5f), t0);
    EXPECT_EQ(p.queued(), c.kept) << c.what;
    EXPECT_EQ(p.trimmed_samples(), c.trimmed) << c.what;
}

// A queue exactly at the maximum is left alone, but one sample more cuts it to three quarters.
// Translating goes from 144001 to 108000 and trims 36001; pass-through has a maximum of 7200 and
// keeps 5400, so 9600 loses 4200.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrimTest,
    ::testing::Values(TrimCase{"5 s burst, translating", PlayoutPolicy::translating(), 240000, 108000,
                               132000},
                      TrimCase{"exactly 3 s", PlayoutPolicy::translating(), 144000, 144000, 0},
                      TrimCase{"3 s and one sample", PlayoutPolicy::translating(), 144001, 108000, 36001},
                      TrimCase{"200 ms, pass-through", PlayoutPolicy::pass_through(), 9600, 5400, 4200},
                      TrimCase{"150 ms, pass-through", PlayoutPolicy::pass_through(), 7200, 7200, 0}),
    [](const auto& param_info) { return vesk::test::case_name(param_info.param.what, param_info.index); });

TEST(Trim, RemainingQueueFadesIn) {
    Playout p(PlayoutPolicy::translating());
    p.append(constant(144001, 0.5f), t0);
    const auto out = produce(p, 480, t0);
    // Fade after the trim (144 samples) and fade at start multiply each other.
    for (std::size_t i = 0; i < 144; ++i) {
        // Both fades start on the same sample, so the gain is squared: at sample 72 it is 0.25 and
        // the output 0.125.
        const float ramp = static_cast<float>(i) / 144.0f;
        EXPECT_NEAR(out[i], 0.5f * ramp * ramp, 1e-6) << i;
    }
    EXPECT_FLOAT_EQ(out[200], 0.5f);
}

// 48000 samples fit under the translating maximum but not under pass-through's 7200. The switch
// itself cuts the queue to 5400, with no append or request in between.
TEST(Trim, NewPolicyTrimsAtOnce) {
    Playout p(PlayoutPolicy::translating());
    p.append(constant(48000, 0.5f), t0);
    p.set_policy(PlayoutPolicy::pass_through());
    EXPECT_EQ(p.queued(), 5400u);
    EXPECT_EQ(p.trimmed_samples(), 42600u);
}

// --- Pause shortening -------------------------------------------------------------------------------

// Keeps the queue at a steady length: 100 blocks of 480 samples are queued at t0 (blocks 0..99), then at
// every tick t (t * 10 ms) block 99 + t arrives and the device takes 480 samples. Before the device takes
// its samples at tick t the queue holds blocks t - 1 .. 99 + t (48480 samples).
struct Steady {
    Playout p{PlayoutPolicy::translating()};
    std::function<std::vector<float>(int)> source;
    std::vector<float> played;
    // Last tick already run; it persists between calls, so a test can advance in stages and check
    // in the middle.
    int tick = 0;

    // The source maps a block number to its samples and must give 480 each time, or the queue
    // would not stay level.
    explicit Steady(std::function<std::vector<float>(int)> s, std::size_t initial_blocks = 100)
        : source(std::move(s)) {
        for (std::size_t k = 0; k < initial_blocks; ++k) {
            p.append(source(static_cast<int>(k)), t0);
        }
        first_block = static_cast<int>(initial_blocks);
    }
    // Takes an absolute tick, not a count: run_until(501) after run_until(500) runs a single tick.
    void run_until(int last_tick) {
        while (tick < last_tick) {
            ++tick;
            const auto now = t0 + std::chrono::milliseconds(10 * tick);
            // The arrival goes in before the request, so each request meets 101 blocks. The other
            // order would show it only 100 and shift the budgets the tests work out.
            p.append(source(first_block + tick - 1), now);
            auto out = produce(p, 480, now);
            played.insert(played.end(), out.begin(), out.end());
        }
    }
    // Number of the block that arrives at tick 1, equal to how many were queued at the start.
    int first_block = 0;
};

TEST(PauseShortening, WindowClosesAfterMoreThanFourWholeSeconds) {
    Steady s([](int) { return constant(480, 0.0f); });
    s.run_until(500);  // the window opened at tick 1: 4.99 s
    EXPECT_EQ(s.p.shortened_pause_samples(), 0u);
    s.run_until(501);  // 5 s after it opened
    // Budget = window minimum 48480 - half the 600 ms limit = 34080 = 71 blocks, all silent.
    EXPECT_EQ(s.p.shortened_pause_samples(), 34080u);
    // 48000 is the level after a normal tick, so 13920 samples remain once the budget is taken
    // out.
    EXPECT_EQ(s.p.queued(), 48000u - 34080u);
    s.run_until(900);  // the next window's minimum (14400) is below the limit: nothing more
    EXPECT_EQ(s.p.shortened_pause_samples(), 34080u);
}

// Removal ends at the first speech or when the budget of 71 blocks is spent, whichever comes
// first. Ten silent blocks give 4800 samples; ninety would give 43200 but are held to 34080.
TEST(PauseShortening, StopsAtSpeech) {
    struct Case {
        const char* what;
        int silent_head_blocks;  // silent blocks at the head when the window closes (tick 501, block 500)
        std::uint64_t expected;
    };
    const Case cases[] = {{"10 silent blocks, then speech", 10, 4800},
                          {"speech at the head", 0, 0},
                          {"more silence than budget", 90, 34080}};
    for (const auto& c : cases) {
        // Silence begins at block 500, the head of the queue at tick 501. Everything before it is
        // tone, so no earlier silence can affect the count.
        Steady s([&](int k) {
            return k >= 500 && k < 500 + c.silent_head_blocks ? constant(480, 0.0f) : tone(480, 0.3f);
        });
        s.run_until(501);
        EXPECT_EQ(s.p.shortened_pause_samples(), c.expected) << c.what;
        // Speech is never removed: the output right after the removal is the tone, whole.
        s.run_until(502);
        const auto last = std::span<const float>(s.played).last(480);
        // With 90 silent blocks, 19 are left after the removal and tick 502 still plays silence,
        // so the tone is checked only in the other cases. An intact tone of amplitude 0.3 has an
        // rms of about 0.21, close enough to the bound that a block partly silenced would fail.
        if (c.silent_head_blocks < 71) {
            EXPECT_GT(rms(last), 0.2f) << c.what;
        }
    }
}

TEST(PauseShortening, OffWhenTheLimitIsZero) {
    Playout p(PlayoutPolicy::pass_through());
    // Only the pause limit differs from the translating policy, so nothing else can explain the
    // result. The loop is written out because Steady is fixed to the unchanged policy.
    PlayoutPolicy off = PlayoutPolicy::translating();
    off.pause_limit = 0us;
    p.set_policy(off);
    for (int k = 0; k < 100; ++k) {
        p.append(constant(480, 0.0f), t0);
    }
    // 7 s is longer than the 5 s window, and the queue of 1 s is above the usual 600 ms limit, so
    // this silence would be shortened with the limit on.
    for (int tick = 1; tick <= 700; ++tick) {
        const auto now = t0 + std::chrono::milliseconds(10 * tick);
        p.append(constant(480, 0.0f), now);
        produce(p, 480, now);
    }
    EXPECT_EQ(p.shortened_pause_samples(), 0u);
    EXPECT_EQ(p.queued(), 48000u);
}

// Each request meets 51 blocks, 24480 samples or 510 ms, which stays under the limit through 12 s,
// long enough for two windows to pass.
TEST(PauseShortening, ShortQueueKeepsItsPauses) {
    Steady s([](int) { return constant(480, 0.0f); }, 50);  // 0.5 s < 0.6 s limit
    s.run_until(1200);
    EXPECT_EQ(s.p.shortened_pause_samples(), 0u);
}

// --- Clear ------------------------------------------------------------------------------------------

TEST(Discard, EmptiedQueueForgetsItsUnderrunAndStops) {
    Playout p(PlayoutPolicy::translating());
    p.append(constant(4800, 0.2f), t0);
    produce(p, 480, t0);
    ASSERT_TRUE(p.playing());
    // Asks for far more than the 4320 samples left; the queue just empties, and playback stops at
    // once instead of at the next request.
    p.discard_oldest(100000);
    EXPECT_EQ(p.queued(), 0u);
    EXPECT_FALSE(p.playing());
    EXPECT_TRUE(all_zero(produce(p, 480, t0 + 10ms)));
    p.append(constant(480, 0.2f), t0 + 20ms);
    // The level of 0.2 is voiced and the gap short, so an ordinary underrun would count here. A
    // queue emptied on purpose must not.
    EXPECT_EQ(p.underrun_in_speech_samples(), 0u);
}

}  // namespace
}  // namespace vesk::audio
