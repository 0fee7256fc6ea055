#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <numeric>
#include <random>

#include "pipeline/echo/block_echo_canceller.h"
#include "pipeline/echo/echo_readiness.h"
#include "pipeline/echo/erle_meter.h"
#include "pipeline/echo/linux/webrtc_echo_processor.h"
#include "pipeline/echo/null_echo_canceller.h"
#include "pipeline/echo/residual_echo_monitor.h"
#include "pipeline/echo/residual_echo_suppressor.h"
#include "pipeline/test_audio.h"
#include "support/case_name.h"
#include "support/room_audio.h"

namespace vesk::pipeline {
namespace {

using namespace std::chrono_literals;
using test::tone_frame;

constexpr std::size_t kBlock = EchoProcessor::kBlockSamples;

std::vector<float> tone(std::size_t n, float rms, double hz = 300.0) {
    std::vector<float> out;
    while (out.size() < n) {
        const auto f = tone_frame(rms, hz, out.size());
        out.insert(out.end(), f.begin(), f.end());
    }
    out.resize(n);
    return out;
}

// --- ERLE from energies

struct ErleCase {
    const char* name;
    float reference_rms;
    float before_rms;
    float after_rms;
    std::optional<double> erle_db;
};

class ErleMeterTest : public testing::TestWithParam<ErleCase> {};

TEST_P(ErleMeterTest, RatioOfCaptureEnergiesWhileTheFarEndSpeaks) {
    const auto& c = GetParam();
    ErleMeter meter;
    const auto reference = tone(kBlock, c.reference_rms);
    const auto before = tone(kBlock, c.before_rms, 500.0);
    const auto after = tone(kBlock, c.after_rms, 500.0);
    for (int i = 0; i < 200; ++i) {
        meter.add(is_voiced(reference), before, after);
    }
    const auto period = meter.take();
    if (!c.erle_db) {
        EXPECT_FALSE(period.erle_db);
        EXPECT_EQ(period.far_end_blocks, 0u);
        return;
    }
    ASSERT_TRUE(period.erle_db);
    EXPECT_NEAR(*period.erle_db, *c.erle_db, 0.05);
    EXPECT_EQ(period.far_end_blocks, 200u);
    EXPECT_EQ(meter.take().far_end_blocks, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ErleMeterTest,
                         testing::Values(ErleCase{"TwentyDb", 0.05f, 0.1f, 0.01f, 20.0},
                                         ErleCase{"SixDb", 0.05f, 0.1f, 0.05f, 6.02},
                                         ErleCase{"NothingRemoved", 0.05f, 0.03f, 0.03f, 0.0},
                                         ErleCase{"FarEndQuiet", 0.004f, 0.1f, 0.01f, std::nullopt},
                                         ErleCase{"MicrophoneSilent", 0.05f, 0.0f, 0.0f, std::nullopt}),
                         vesk::test::name_field);

// A second of far-end speech whose phrase ends in quiet blocks: the loud blocks, where the echo was, decide.
// Each period stands alone.
TEST(ErleMeter, TheLoudBlocksOfTheSecondDecideAndEachSecondStandsAlone) {
    ErleMeter meter;
    const auto loud = tone(kBlock, 0.1f);
    const auto removed = tone(kBlock, 0.001f);  // 40 dB
    const auto hiss = tone(kBlock, 0.0005f);
    for (int i = 0; i < 70; ++i) {
        meter.add(true, loud, removed);
    }
    for (int i = 0; i < 30; ++i) {
        meter.add(true, hiss, hiss);  // the phrase's end: nothing to remove
    }
    const auto first = meter.take();
    ASSERT_TRUE(first.erle_db);
    EXPECT_GT(*first.erle_db, 35.0);
    for (int i = 0; i < 100; ++i) {
        meter.add(true, loud, loud);
    }
    EXPECT_NEAR(*meter.take().erle_db, 0.0, 0.01);
    // Blocks without far-end voice are not measured.
    for (int i = 0; i < 100; ++i) {
        meter.add(false, loud, loud);
    }
    EXPECT_FALSE(meter.take().erle_db);
}

// --- Readiness

struct ReadinessCase {
    const char* name;
    std::vector<std::optional<double>> checks;
    int ready_at;  // index of the check that makes it ready, -1 for never
};

class EchoReadinessTest : public testing::TestWithParam<ReadinessCase> {};

TEST_P(EchoReadinessTest, ThreeGoodChecksInARow) {
    const auto& c = GetParam();
    EchoReadiness readiness;
    int ready_at = -1;
    for (std::size_t i = 0; i < c.checks.size(); ++i) {
        if (readiness.check(c.checks[i]) && ready_at < 0) {
            ready_at = static_cast<int>(i);
        }
    }
    EXPECT_EQ(ready_at, c.ready_at);
    EXPECT_EQ(readiness.ready(), c.ready_at >= 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EchoReadinessTest,
    testing::Values(ReadinessCase{"ThirdGoodCheck", {12.0, 15.0, 30.0}, 2},
                    ReadinessCase{"BadCheckStartsOver", {20.0, 20.0, 11.9, 20.0, 20.0, 20.0}, 5},
                    ReadinessCase{"UnknownStartsOver", {20.0, 20.0, std::nullopt, 20.0, 20.0}, -1},
                    ReadinessCase{"NeverGoodEnough", {11.0, 11.5, 11.99, 11.0}, -1},
                    ReadinessCase{"StaysReadyAfterwards", {13.0, 13.0, 13.0, 0.0, std::nullopt}, 2}),
    vesk::test::name_field);

TEST(EchoReadiness, LostReadinessIsWonBackByThreeGoodChecksAgain) {
    EchoReadiness readiness;
    for (int i = 0; i < 3; ++i) {
        readiness.check(13.0);
    }
    ASSERT_TRUE(readiness.ready());
    readiness.lose();
    EXPECT_FALSE(readiness.ready());
    EXPECT_FALSE(readiness.check(25.0));
    EXPECT_FALSE(readiness.check(25.0));
    EXPECT_TRUE(readiness.check(12.0));
}

// --- The frame-level algorithm over a scripted processor

// Records what it is given; scales the capture by `gain`, or fails (after scribbling on the block).
class FakeProcessor final : public EchoProcessor {
  public:
    void analyze_reference(std::span<const float, kBlockSamples> reference) override {
        references.emplace_back(reference.begin(), reference.end());
    }
    void set_stream_delay_ms(int delay_ms) override { delays.push_back(delay_ms); }
    bool process_capture(std::span<float, kBlockSamples> capture) override {
        for (float& s : capture) {
            s = fail ? 0.5f : s * gain;
            if (!echo.empty()) {
                s -= (1.0f - leak) * echo.front();
                echo.pop_front();
            }
        }
        return !fail;
    }

    float gain = 1.0f;
    // When the test queues the echo it put in the capture, the processor removes all of it but `leak`.
    std::deque<float> echo;
    float leak = 0.0f;
    bool fail = false;
    std::vector<std::vector<float>> references;
    std::vector<int> delays;
};

struct CancellerRig {
    explicit CancellerRig(std::size_t ring = audio::kTapRingSamples)
        : ring_(std::make_shared<audio::SampleRing>(ring)), latency(std::make_shared<audio::LatencyCell>()) {
        auto p = std::make_unique<FakeProcessor>();
        processor = p.get();
        canceller = std::make_unique<BlockEchoCanceller>(std::make_unique<audio::TapReader>(ring_, latency),
                                                         std::move(p));
    }
    void play(std::span<const float> s) { ring_->push(s); }
    std::size_t backlog() const { return ring_->size(); }

    std::shared_ptr<audio::SampleRing> ring_;
    std::shared_ptr<audio::LatencyCell> latency;
    FakeProcessor* processor = nullptr;
    std::unique_ptr<BlockEchoCanceller> canceller;
};

TEST(BlockEchoCanceller, ReferenceMoreThan300MsBehindIsCutToTheNewest100Ms) {
    CancellerRig rig;
    std::vector<float> ramp(20'000);
    std::iota(ramp.begin(), ramp.end(), 0.0f);
    rig.play(ramp);
    std::vector<float> frame(kFrameSamples, 0.0f);
    rig.canceller->process(frame, std::nullopt);
    ASSERT_EQ(rig.processor->references.size(), 10u);
    EXPECT_EQ(rig.processor->references[0][0], 20'000.0f - 4'800.0f);  // the oldest of the newest 100 ms
    EXPECT_EQ(rig.processor->references[9][479], 19'999.0f);
    EXPECT_EQ(rig.backlog(), 0u);

    // At 300 ms exactly nothing is dropped.
    CancellerRig at_limit;
    at_limit.play(std::vector<float>(BlockEchoCanceller::kReferenceMaxBacklog, 0.1f));
    at_limit.canceller->process(frame, std::nullopt);
    EXPECT_EQ(at_limit.processor->references.size(), BlockEchoCanceller::kReferenceMaxBacklog / kBlock);
}

// The speakers' stream was given its first audio 80 ms before the microphone's first frame arrived. Read one
// block per capture block, the reference would stay those 80 ms behind for the whole call, and on a room
// shorter than that every echo would reach the processor before its reference.
TEST(BlockEchoCanceller, TheReferenceNeverStaysBehindTheCapture) {
    CancellerRig rig;
    std::vector<float> ramp(3'840 + 50 * kFrameSamples);
    std::iota(ramp.begin(), ramp.end(), 0.0f);
    rig.play(std::span(ramp).first(3'840));
    std::size_t played = 3'840;
    for (int i = 0; i < 50; ++i) {
        rig.play(std::span(ramp).subspan(played, kFrameSamples));
        played += kFrameSamples;
        std::vector<float> frame(kFrameSamples, 0.0f);
        rig.canceller->process(frame, std::nullopt);
        ASSERT_EQ(rig.backlog(), 0u) << "frame " << i;
        ASSERT_EQ(rig.processor->references.back()[kBlock - 1], static_cast<float>(played - 1));
    }
    // Each block exactly once, in order.
    ASSERT_EQ(rig.processor->references.size(), played / kBlock);
    for (std::size_t b = 0; b < rig.processor->references.size(); ++b) {
        EXPECT_EQ(rig.processor->references[b][0], static_cast<float>(b * kBlock));
    }
}

TEST(BlockEchoCanceller, APartialBlockWaitsAStoppedTapBecomesSilenceAndAFailedBlockStaysAsItWas) {
    CancellerRig rig;
    rig.play(std::vector<float>(700, 0.25f));
    rig.processor->fail = true;
    auto frame = tone(kFrameSamples, 0.05f);
    const auto original = frame;
    rig.canceller->process(frame, std::nullopt);
    ASSERT_EQ(rig.processor->references.size(), 1u);
    EXPECT_EQ(rig.backlog(), 700u - kBlock);
    EXPECT_EQ(frame, original);
    EXPECT_EQ(rig.canceller->blocks(), 2u);

    // The rest of the second block arrives: it is handed over whole.
    rig.play(std::vector<float>(kBlock - (700 - kBlock), 0.5f));
    rig.canceller->process(frame, std::nullopt);
    ASSERT_EQ(rig.processor->references.size(), 2u);
    EXPECT_EQ(rig.processor->references[1][219], 0.25f);
    EXPECT_EQ(rig.processor->references[1][220], 0.5f);

    // Nothing more is played: 100 ms of capture go by against what was there, then the processor hears
    // silence, one block per capture block.
    const std::size_t before_silence = rig.processor->references.size();
    for (int i = 0; i < 4; ++i) {
        rig.canceller->process(frame, std::nullopt);
    }
    EXPECT_EQ(rig.processor->references.size(), before_silence);
    for (int i = 0; i < 3; ++i) {
        rig.canceller->process(frame, std::nullopt);
    }
    ASSERT_EQ(rig.processor->references.size(), before_silence + 5);
    EXPECT_EQ(rig.processor->references.back(), std::vector<float>(kBlock, 0.0f));
}

struct DelayCase {
    const char* name;
    std::optional<std::chrono::microseconds> playback, capture;
    std::size_t backlog;
    int delay_ms;
};

class StreamDelayTest : public testing::TestWithParam<DelayCase> {};

TEST_P(StreamDelayTest, FromTheStreamsReportedLatencies) {
    const auto& c = GetParam();
    CancellerRig rig;
    if (c.playback) {
        rig.latency->set(*c.playback);
    }
    rig.play(std::vector<float>(c.backlog, 0.0f));
    std::vector<float> frame(kFrameSamples, 0.0f);
    rig.canceller->process(frame, c.capture);
    ASSERT_FALSE(rig.processor->delays.empty());
    EXPECT_EQ(rig.processor->delays.front(), c.delay_ms);
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamDelayTest,
                         testing::Values(DelayCase{"BothReported", 45ms, 25ms, 0, 70},
                                         DelayCase{"WholeBlocksAreHandedOver", 45ms, 25ms, 960, 70},
                                         DelayCase{"APartBlockCameAfter", 45ms, 25ms, 240, 65},
                                         DelayCase{"NoPlaybackFigure", std::nullopt, 25ms, 0, 80},
                                         DelayCase{"NoCaptureFigure", 45ms, std::nullopt, 0, 80},
                                         DelayCase{"NeverNegative", 2ms, 2ms, 479, 0},
                                         DelayCase{"Bounded", 2s, 25ms, 0, 500}),
                         vesk::test::name_field);

struct ReadyCase {
    const char* name;
    float processor_gain;       // what the processor leaves of the capture
    float far_end_rms;          // what the speakers play
    std::uint64_t ready_after;  // blocks; 0: never within 6 s
};

class ReadinessThroughFramesTest : public testing::TestWithParam<ReadyCase> {};

TEST_P(ReadinessThroughFramesTest, ChecksOncePerSecondOfBlocks) {
    const auto& c = GetParam();
    CancellerRig rig;
    rig.processor->gain = c.processor_gain;
    std::uint64_t ready_after = 0;
    EchoCanceller::Status last;
    for (int i = 0; i < 300; ++i) {  // 6 s
        rig.play(tone(kFrameSamples, c.far_end_rms));
        auto frame = tone(kFrameSamples, 0.05f, 450.0);
        last = rig.canceller->process(frame, std::nullopt);
        if (last.ready && ready_after == 0) {
            ready_after = rig.canceller->blocks();
        }
    }
    EXPECT_EQ(ready_after, c.ready_after);
    if (c.far_end_rms > kVoicedRms) {
        ASSERT_TRUE(last.erle_db);
        EXPECT_NEAR(*last.erle_db, -20.0 * std::log10(static_cast<double>(c.processor_gain)), 0.1);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadinessThroughFramesTest,
                         testing::Values(ReadyCase{"TwentyDbReadyAtTheThirdSecond", 0.1f, 0.05f, 300},
                                         ReadyCase{"TenDbNever", 0.316f, 0.05f, 0},
                                         ReadyCase{"NoFarEndVoiceNever", 0.1f, 0.002f, 0}),
                         vesk::test::name_field);

// --- Readiness taken back when the echo comes through

// Speech-like loudness: 10 ms blocks in syllables of 50 to 250 ms with pauses between, at random levels.
std::vector<double> syllables(std::size_t blocks, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> length(5, 25);
    std::uniform_real_distribution<double> level(0.02, 0.2);
    std::vector<double> out;
    while (out.size() < blocks) {
        const double l = level(rng);
        for (int i = length(rng); i > 0; --i) {
            out.push_back(l);
        }
        for (int i = length(rng) / 2; i > 0; --i) {
            out.push_back(0.001);
        }
    }
    out.resize(blocks);
    return out;
}

struct WindowCase {
    const char* name;
    double echo_left;            // of the echo's energy, after cancellation
    double user;                 // the user's voice, against the echo (amplitude); 0: far end alone
    std::size_t far_end_blocks;  // of each 20
    bool leaking;
};

class ResidualEchoMonitorTest : public testing::TestWithParam<WindowCase> {};

// Two seconds of the other side's voice with the user's on top, both in syllables with pauses: the monitor
// speaks up only for echo that comes through.
TEST_P(ResidualEchoMonitorTest, SpeaksUpOnlyForEchoThatComesThrough) {
    const auto& c = GetParam();
    const std::size_t blocks = 200;
    const auto echo = syllables(blocks, 1);
    const auto user = syllables(blocks, 2);
    ResidualEchoMonitor monitor;
    std::size_t verdicts = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        const double e = echo[b] * echo[b] * kBlock;
        const double u = c.user * c.user * user[b] * user[b] * kBlock;
        const bool far_end = b % ResidualEchoMonitor::kWindowBlocks < c.far_end_blocks;
        if (const auto v = monitor.add(far_end, e + u, e * c.echo_left + u)) {
            ++verdicts;
            EXPECT_LT(*v, ResidualEchoMonitor::kLeakingErleDb);
        }
    }
    EXPECT_EQ(verdicts > 0, c.leaking) << verdicts << " windows judged leaking";
}

INSTANTIATE_TEST_SUITE_P(Cases, ResidualEchoMonitorTest,
                         testing::Values(WindowCase{"EchoComesThrough", 0.5, 0.0, 20, true},
                                         WindowCase{"HalfRemoved", 0.1, 0.0, 20, true},
                                         WindowCase{"Clean", 1e-4, 0.0, 20, false},
                                         WindowCase{"UserTalksOverACleanCanceller", 1e-4, 2.0, 20, false},
                                         WindowCase{"UserAsLoudAsTheEcho", 1e-4, 1.0, 20, false},
                                         WindowCase{"TooLittleFarEnd", 0.5, 0.0, 9, false}),
                         vesk::test::name_field);

// A processor that removed the echo for seconds and then stops removing it (the room changed): what the
// suppressor behind it takes down keeps the call clean and the canceller ready. One that makes the echo
// louder instead leaves it coming through whatever follows, and readiness is taken back within a window or
// two; with the user talking over the echo as loud as it, and the echo still removed, it is kept.
TEST(BlockEchoCanceller, ReadinessFollowsWhatLeavesTheCanceller) {
    struct Phase {
        float leak;
        float user;  // against the echo
        float gain = 1.0f;
    };
    struct Run {
        std::vector<bool> ready;        // per 100 ms
        std::vector<double> echo_left;  // per 100 ms: what left against the echo, in dB
    };
    const auto far_levels = syllables(2'000, 3);
    const auto user_levels = syllables(2'000, 4);
    const auto run = [&](const std::vector<Phase>& phases) {
        CancellerRig rig;
        Run out;
        std::size_t block = 0;
        std::vector<float> echo_line(4 * kBlock, 0.0f);  // the room: 40 ms
        EchoCanceller::Status last;
        for (const auto& phase : phases) {
            rig.processor->leak = phase.leak;
            rig.processor->gain = phase.gain;
            double echo_energy = 0.0;
            double left_energy = 0.0;
            for (int f = 0; f < 5; ++f) {
                std::vector<float> far(kFrameSamples);
                std::vector<float> frame(kFrameSamples);
                for (std::size_t h = 0; h < 2; ++h, ++block) {
                    const auto far_half = tone(kBlock, static_cast<float>(far_levels[block]), 300.0);
                    const auto user_half = tone(kBlock, static_cast<float>(user_levels[block]), 470.0);
                    std::copy(far_half.begin(), far_half.end(), far.begin() + static_cast<long>(h * kBlock));
                    for (std::size_t k = 0; k < kBlock; ++k) {
                        echo_line.push_back(0.3f * far_half[k]);
                        const float echo = echo_line.front();
                        echo_line.erase(echo_line.begin());
                        rig.processor->echo.push_back(echo);
                        frame[h * kBlock + k] = echo + phase.user * 0.3f * user_half[k];
                        echo_energy += static_cast<double>(echo) * static_cast<double>(echo);
                    }
                }
                rig.play(far);
                last = rig.canceller->process(frame, std::nullopt);
                for (const float v : frame) {
                    left_energy += static_cast<double>(v) * static_cast<double>(v);
                }
            }
            out.ready.push_back(last.ready);
            out.echo_left.push_back(10.0 * std::log10(std::max(left_energy, 1e-12) / echo_energy));
        }
        return out;
    };
    std::vector<Phase> collapse(50, Phase{0.01f, 0.0f});     // 5 s clean
    collapse.insert(collapse.end(), 30, Phase{1.0f, 0.0f});  // 3 s of the processor passing the echo
    const auto taken_down = run(collapse);
    ASSERT_TRUE(taken_down.ready[49]);
    for (std::size_t i = 60; i < taken_down.ready.size(); ++i) {
        EXPECT_LE(taken_down.echo_left[i], -20.0) << "the echo came through at " << i * 100 << " ms";
    }
    EXPECT_TRUE(taken_down.ready.back());

    std::vector<Phase> louder(50, Phase{0.01f, 0.0f});
    louder.insert(louder.end(), 20, Phase{1.0f, 0.0f, 10.0f});
    const auto lost = run(louder);
    ASSERT_TRUE(lost.ready[49]);
    const auto first_lost =
        std::find(lost.ready.begin() + 50, lost.ready.end(), false) - (lost.ready.begin() + 50);
    EXPECT_LE(first_lost, 6) << "still ready " << first_lost * 100 << " ms after the echo came through";

    std::vector<Phase> double_talk(50, Phase{0.01f, 0.0f});
    double_talk.insert(double_talk.end(), 30, Phase{0.01f, 1.0f});
    const auto kept = run(double_talk);
    ASSERT_TRUE(kept.ready[49]);
    for (std::size_t i = 50; i < kept.ready.size(); ++i) {
        EXPECT_TRUE(kept.ready[i]) << "lost while the user talked, at " << i * 100 << " ms";
    }
}

// --- What the linear filter leaves, taken down where it can only be the echo

// A call at the level of 10 ms energies: the other side's voice in syllables, its echo `lag` blocks later
// at a quarter of its energy (the room's loss), of which the linear filter lets `leak` through; the user in
// syllables of their own on top. Each block the suppressor gets is a tone of the block's level.
struct SuppressorScene {
    std::size_t lag = 4;
    double leak = 1.0;
    double user = 0.0;  // against the far end's level, in amplitude
    std::size_t user_from = 0;
    bool echo = true;
    std::size_t jump_to_lag = 0;  // from block `jump_at` on, when not 0
    std::size_t jump_at = 0;
    std::size_t gap_blocks = 0;      // the echo gone for as long before the jump (the path rebuilt)
    double leak_after_jump = -1.0;   // the filter lost with the room; below 0: as before
    double louder_after_jump = 1.0;  // the echo's energy after the jump, against before
};

struct SuppressorRun {
    std::vector<double> echo_left_db;  // per second: the echo that left against the echo in the microphone
    double user_kept_db = 0.0;         // the user's energy that left against what the microphone held
    bool untouched = true;             // every block left exactly as it came
    std::optional<std::size_t> lag;
};

SuppressorRun run_suppressor(const SuppressorScene& scene, std::size_t blocks) {
    const auto far = syllables(blocks, 11);
    const auto user = syllables(blocks, 12);
    ResidualEchoSuppressor suppressor;
    SuppressorRun run;
    double echo_in = 0.0;
    double echo_out = 0.0;
    double user_in = 0.0;
    double user_out = 0.0;
    for (std::size_t b = 0; b < blocks; ++b) {
        suppressor.add_reference(far[b] * far[b] * kBlock);
        const bool jumped = scene.jump_to_lag && b >= scene.jump_at;
        const std::size_t lag = jumped ? scene.jump_to_lag : scene.lag;
        const bool gap = scene.jump_to_lag && b + scene.gap_blocks >= scene.jump_at && b < scene.jump_at;
        const double e = scene.echo && !gap && b >= lag
                             ? 0.25 * far[b - lag] * far[b - lag] * (jumped ? scene.louder_after_jump : 1.0)
                             : 0.0;
        const double leak = jumped && scene.leak_after_jump >= 0.0 ? scene.leak_after_jump : scene.leak;
        const double u = b >= scene.user_from ? scene.user * scene.user * user[b] * user[b] : 0.0;
        const double left = leak * e + u;
        auto block = tone(kBlock, static_cast<float>(std::sqrt(left)), 440.0);
        const auto before = block;
        const double left_energy = audio::energy(block);
        suppressor.process((e + u) * kBlock, std::span<float, kBlock>(block.data(), kBlock));
        const double after = audio::energy(block);
        run.untouched = run.untouched && block == before;
        const double kept = left_energy > 0.0 ? after / left_energy : 1.0;
        echo_in += e;
        echo_out += leak * e * kept;
        if (u > 0.0) {
            user_in += u;
            user_out += u * kept;
        }
        if ((b + 1) % 100 == 0) {
            run.echo_left_db.push_back(echo_in > 0.0 ? 10.0 * std::log10(std::max(echo_out, 1e-15) / echo_in)
                                                     : -200.0);
            echo_in = echo_out = 0.0;
        }
    }
    if (user_in > 0.0) {
        run.user_kept_db = 10.0 * std::log10(user_out / user_in);
    }
    run.lag = suppressor.lag_blocks();
    return run;
}

struct EchoLeftCase {
    const char* name;
    SuppressorScene scene;
    std::size_t clean_from_second;
};

class SuppressorEchoTest : public testing::TestWithParam<EchoLeftCase> {};

// Whatever the filter lets through, from a few seconds in (and a second after a jump, at once after a
// rebuilt path) every second of the echo that leaves is at least 20 dB under the echo in the microphone.
TEST_P(SuppressorEchoTest, TheEchoTheFilterLeavesIsTakenDown) {
    const auto& c = GetParam();
    const auto run = run_suppressor(c.scene, 1'200);
    for (std::size_t s = c.clean_from_second; s < run.echo_left_db.size(); ++s) {
        EXPECT_LE(run.echo_left_db[s], -20.0) << "second " << s;
    }
    const std::size_t lag = c.scene.jump_to_lag ? c.scene.jump_to_lag : c.scene.lag;
    ASSERT_TRUE(run.lag);
    EXPECT_NEAR(static_cast<double>(*run.lag), static_cast<double>(lag), 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SuppressorEchoTest,
    testing::Values(EchoLeftCase{"FilterPassesItAll", {.lag = 4, .leak = 1.0}, 3},
                    EchoLeftCase{"FilterHalvesIt", {.lag = 4, .leak = 0.5}, 3},
                    EchoLeftCase{"LateEcho", {.lag = 45, .leak = 1.0}, 3},
                    EchoLeftCase{
                        "RoomJumpsLater", {.lag = 4, .leak = 1.0, .jump_to_lag = 30, .jump_at = 600}, 7},
                    // The filter worked until the path was rebuilt, and the echo comes back later and
                    // louder: from the second of the change on.
                    EchoLeftCase{"PathRebuilt",
                                 {.lag = 4,
                                  .leak = 0.01,
                                  .jump_to_lag = 30,
                                  .jump_at = 600,
                                  .gap_blocks = 30,
                                  .leak_after_jump = 1.0,
                                  .louder_after_jump = 4.0},
                                 5}),
    vesk::test::name_field);

TEST(ResidualEchoSuppressor, TheUserTalkingOverTheOtherSidePassesNearlyWhole) {
    // The filter works (1 % left); after 5 s of the other side alone the user joins in at its level, four
    // times its echo.
    const auto run = run_suppressor({.lag = 4, .leak = 0.01, .user = 1.0, .user_from = 500}, 1'300);
    EXPECT_GE(run.user_kept_db, -1.0);
}

TEST(ResidualEchoSuppressor, WithoutAnEchoNothingIsTouched) {
    // On headphones: the other side talks, the microphone holds only the user, who talks all along.
    EXPECT_TRUE(run_suppressor({.leak = 1.0, .user = 1.0, .echo = false}, 1'000).untouched);
    // The other side silent: nothing to follow.
    ResidualEchoSuppressor suppressor;
    auto block = tone(kBlock, 0.1f);
    const auto before = block;
    for (int b = 0; b < 500; ++b) {
        suppressor.add_reference(0.0);
        block = before;
        suppressor.process(0.01 * 0.01 * kBlock, std::span<float, kBlock>(block.data(), kBlock));
        ASSERT_EQ(block, before) << "block " << b;
    }
}

TEST(NullEchoCanceller, LeavesTheCaptureAloneDrainsTheTapAndIsNeverReady) {
    auto ring = std::make_shared<audio::SampleRing>(audio::kTapRingSamples);
    NullEchoCanceller canceller(std::make_unique<audio::TapReader>(ring));
    ring->push(tone(5'000, 0.1f));
    auto frame = tone(kFrameSamples, 0.05f);
    const auto original = frame;
    const auto status = canceller.process(frame, std::nullopt);
    EXPECT_EQ(frame, original);
    EXPECT_FALSE(status.ready);
    EXPECT_FALSE(status.erle_db);
    EXPECT_LT(ring->size(), kFrameSamples);
}

// --- WebRTC's canceller on a room: a far-end voice played through a synthetic impulse response into the
// microphone, with and without the user talking over it.

struct RoomRun {
    std::optional<double> ready_after_s;
    std::optional<double> erle_db;  // when it became ready, else the last
    double near_end_kept_db = 0.0;  // near-end energy out / in during double talk after readiness
};

// Feeds `far` to the speakers (the tap) and `mic` to the canceller frame by frame, as the pipeline does.
RoomRun run_room(const std::vector<float>& far, const std::vector<float>& mic,
                 const std::vector<float>& near) {
    auto ring = std::make_shared<audio::SampleRing>(audio::kTapRingSamples);
    auto canceller = make_webrtc_echo_canceller(std::make_unique<audio::TapReader>(ring));
    RoomRun run;
    double near_in = 0.0;
    double out_energy = 0.0;
    for (std::size_t start = 0; start + kFrameSamples <= mic.size(); start += kFrameSamples) {
        ring->push(std::span<const float>(far.data() + start, kFrameSamples));
        std::vector<float> frame(mic.begin() + static_cast<std::ptrdiff_t>(start),
                                 mic.begin() + static_cast<std::ptrdiff_t>(start + kFrameSamples));
        const auto status = canceller->process(frame, std::nullopt);
        if (status.ready && !run.ready_after_s) {
            run.ready_after_s = static_cast<double>(start + kFrameSamples) / 48'000.0;
            run.erle_db = status.erle_db;
        }
        if (!run.ready_after_s) {
            run.erle_db = status.erle_db;
        }
        if (run.ready_after_s && !near.empty()) {
            const std::span<const float> n(near.data() + start, kFrameSamples);
            if (is_voiced(n)) {
                for (std::size_t i = 0; i < kFrameSamples; ++i) {
                    near_in += static_cast<double>(n[i]) * static_cast<double>(n[i]);
                    out_energy += static_cast<double>(frame[i]) * static_cast<double>(frame[i]);
                }
            }
        }
    }
    if (near_in > 0.0) {
        run.near_end_kept_db = 10.0 * std::log10(out_energy / near_in);
    }
    return run;
}

class WebRtcRoomTest : public testing::Test {
  protected:
    void SetUp() override {
        far = vesk::test::room::far_end_speech(12.0);
        near = vesk::test::room::near_end_speech(12.0);
        if (far.empty() || near.empty()) {
            GTEST_SKIP() << "needs espeak-ng";
        }
        // The user speaks only in the second half, over the far end.
        std::fill(near.begin(), near.begin() + static_cast<std::ptrdiff_t>(near.size() / 2), 0.0f);
        echo = vesk::test::room::convolve(far, vesk::test::room::impulse_response());
        hiss = vesk::test::room::hiss(far.size());
    }

    std::vector<float> mix(std::initializer_list<const std::vector<float>*> parts) const {
        std::vector<float> out(far.size(), 0.0f);
        for (const auto* p : parts) {
            for (std::size_t i = 0; i < out.size(); ++i) {
                out[i] += (*p)[i];
            }
        }
        return out;
    }

    std::vector<float> far, near, echo, hiss;
};

TEST_F(WebRtcRoomTest, LoudspeakerEchoIsLearntAndTheUserStillComesThrough) {
    const auto run = run_room(far, mix({&echo, &hiss, &near}), near);
    ASSERT_TRUE(run.ready_after_s) << "last ERLE " << run.erle_db.value_or(-99.0);
    EXPECT_LE(*run.ready_after_s, 6.0);
    ASSERT_TRUE(run.erle_db);
    EXPECT_GE(*run.erle_db, 12.0);
    // Double talk once ready: the user's voice is not wiped out with the echo.
    EXPECT_GT(run.near_end_kept_db, -10.0);
    RecordProperty("ready_after_s", std::to_string(*run.ready_after_s));
    RecordProperty("near_end_kept_db", std::to_string(run.near_end_kept_db));
    std::printf("ready after %.2f s at ERLE %.1f dB; near-end kept %.1f dB\n", *run.ready_after_s,
                *run.erle_db, run.near_end_kept_db);
}

TEST_F(WebRtcRoomTest, HeadphonesNeverLookLikeALearntEcho) {
    const auto run = run_room(far, mix({&hiss, &near}), {});
    EXPECT_FALSE(run.ready_after_s) << "ERLE " << run.erle_db.value_or(-99.0);
}

}  // namespace
}  // namespace vesk::pipeline
