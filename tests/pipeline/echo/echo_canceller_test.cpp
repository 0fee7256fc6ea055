#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numeric>

#include "pipeline/echo/block_echo_canceller.h"
#include "pipeline/echo/echo_readiness.h"
#include "pipeline/echo/erle_meter.h"
#include "pipeline/echo/null_echo_canceller.h"
#include "pipeline/echo/webrtc_echo_processor.h"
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
        meter.add(reference, before, after);
    }
    if (!c.erle_db) {
        EXPECT_FALSE(meter.erle_db());
        EXPECT_EQ(meter.take_far_end_blocks(), 0u);
        return;
    }
    ASSERT_TRUE(meter.erle_db());
    EXPECT_NEAR(*meter.erle_db(), *c.erle_db, 0.05);
    EXPECT_EQ(meter.take_far_end_blocks(), 200u);
    EXPECT_EQ(meter.take_far_end_blocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ErleMeterTest,
                         testing::Values(ErleCase{"TwentyDb", 0.05f, 0.1f, 0.01f, 20.0},
                                         ErleCase{"SixDb", 0.05f, 0.1f, 0.05f, 6.02},
                                         ErleCase{"NothingRemoved", 0.05f, 0.03f, 0.03f, 0.0},
                                         ErleCase{"FarEndQuiet", 0.004f, 0.1f, 0.01f, std::nullopt},
                                         ErleCase{"MicrophoneSilent", 0.05f, 0.0f, 0.0f, std::nullopt}),
                         vesk::test::name_field);

TEST(ErleMeter, FollowsAChangeWithinASecondOfFarEndVoice) {
    ErleMeter meter;
    const auto reference = tone(kBlock, 0.05f);
    const auto loud = tone(kBlock, 0.1f);
    const auto removed = tone(kBlock, 0.01f);
    for (int i = 0; i < 100; ++i) {
        meter.add(reference, loud, loud);  // not converged yet
    }
    EXPECT_NEAR(*meter.erle_db(), 0.0, 0.01);
    for (int i = 0; i < 100; ++i) {
        meter.add(reference, loud, removed);
    }
    EXPECT_GT(*meter.erle_db(), 12.0);
    // Blocks without far-end voice change nothing.
    const double before = *meter.erle_db();
    for (int i = 0; i < 100; ++i) {
        meter.add(tone(kBlock, 0.0f), loud, loud);
    }
    EXPECT_EQ(*meter.erle_db(), before);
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
        }
        return !fail;
    }

    float gain = 1.0f;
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
    ASSERT_EQ(rig.processor->references.size(), 2u);
    EXPECT_EQ(rig.processor->references[0][0], 20'000.0f - 4'800.0f);  // the oldest of the newest 100 ms
    EXPECT_EQ(rig.processor->references[1][0], 20'000.0f - 4'800.0f + 480.0f);
    EXPECT_EQ(rig.backlog(), 4'800u - 960u);

    // At 300 ms exactly nothing is dropped.
    CancellerRig at_limit;
    at_limit.play(std::vector<float>(BlockEchoCanceller::kReferenceMaxBacklog, 0.1f));
    at_limit.canceller->process(frame, std::nullopt);
    EXPECT_EQ(at_limit.backlog(), BlockEchoCanceller::kReferenceMaxBacklog - 960u);
}

TEST(BlockEchoCanceller, MissingReferenceIsSilenceAndAFailedBlockStaysAsItWas) {
    CancellerRig rig;
    rig.play(std::vector<float>(700, 0.25f));
    rig.processor->fail = true;
    auto frame = tone(kFrameSamples, 0.05f);
    const auto original = frame;
    rig.canceller->process(frame, std::nullopt);
    const auto& second = rig.processor->references[1];
    EXPECT_EQ(second[219], 0.25f);
    EXPECT_EQ(second[220], 0.0f);
    EXPECT_EQ(second[479], 0.0f);
    EXPECT_EQ(frame, original);
    EXPECT_EQ(rig.canceller->blocks(), 2u);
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
                                         DelayCase{"TapBacklogAlreadyWaited", 45ms, 25ms, 960, 50},
                                         DelayCase{"NoPlaybackFigure", std::nullopt, 25ms, 0, 80},
                                         DelayCase{"NoCaptureFigure", 45ms, std::nullopt, 0, 80},
                                         DelayCase{"NeverNegative", 5ms, 5ms, 4'800, 0},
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
