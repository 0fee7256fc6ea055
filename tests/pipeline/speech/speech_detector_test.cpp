#include "pipeline/speech/speech_detector.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>

#include "pipeline/test_audio.h"
#include "support/case_name.h"

namespace vesk::pipeline {
namespace {

using test::tone_frame;

// Gives the probabilities it is told, one per 10 ms chunk; remembers the level it was handed.
class ScriptedEstimator final : public VoiceEstimator {
  public:
    explicit ScriptedEstimator(std::shared_ptr<float> probability, std::shared_ptr<float> last_peak)
        : probability_(std::move(probability)), last_peak_(std::move(last_peak)) {}
    float process(std::span<const float, kChunkSamples> chunk) override {
        float peak = 0.0f;
        for (float s : chunk) {
            peak = std::max(peak, std::fabs(s));
        }
        *last_peak_ = peak;
        return *probability_;
    }

  private:
    std::shared_ptr<float> probability_;
    std::shared_ptr<float> last_peak_;
};

struct NeuralFixture {
    std::shared_ptr<float> p = std::make_shared<float>(0.0f);
    std::shared_ptr<float> peak = std::make_shared<float>(0.0f);
    SpeechDetector detector{std::make_unique<ScriptedEstimator>(p, peak), 25};
};

const Frame kLoud = tone_frame(0.05f);
const Frame kSilence(kFrameSamples, 0.0f);

TEST(VadEndFramesTest, ParsesTheOverride) {
    struct Case {
        std::optional<std::string_view> value;
        std::uint32_t frames;
    };
    const Case cases[] = {
        {std::nullopt, 25u}, {"10", 1u},   {"1000", 50u}, {"abc", 25u},  {"+600", 30u},
        {"0", 1u},           {"", 25u},    {"-20", 25u},  {"40ms", 25u}, {"4294967295", 214748364u},
        {"4294967296", 25u}, {" 40", 25u}, {"++40", 25u}, {"39", 1u}};
    for (const auto& c : cases) {
        EXPECT_EQ(vad_end_frames(c.value), c.frames) << (c.value ? *c.value : "unset");
    }
}

TEST(SpeechDetectorTest, TwoLoudFramesStartSpeechOneDoesNot) {
    SpeechDetector d(nullptr, 25);
    EXPECT_EQ(d.process(kLoud), SpeechChange::NoChange);
    EXPECT_EQ(d.process(kSilence), SpeechChange::NoChange);
    EXPECT_FALSE(d.in_speech());
    EXPECT_EQ(d.process(kLoud), SpeechChange::NoChange);
    EXPECT_EQ(d.process(kLoud), SpeechChange::Onset);
    EXPECT_TRUE(d.in_speech());
}

// The hangover: speech ends after exactly end-frames unvoiced frames.
class HangoverTest : public testing::TestWithParam<std::uint32_t> {};

TEST_P(HangoverTest, EndsAfterHangover) {
    SpeechDetector d(nullptr, GetParam());
    d.process(kLoud);
    ASSERT_EQ(d.process(kLoud), SpeechChange::Onset);
    for (std::uint32_t i = 1; i < GetParam(); ++i) {
        ASSERT_EQ(d.process(kSilence), SpeechChange::NoChange) << i;
    }
    EXPECT_EQ(d.process(kSilence), SpeechChange::End);
    EXPECT_FALSE(d.in_speech());
}

INSTANTIATE_TEST_SUITE_P(Frames, HangoverTest, testing::Values(1u, 25u, 50u),
                         [](const testing::TestParamInfo<std::uint32_t>& param_info) {
                             return std::to_string(param_info.param) + "Frames";
                         });

// The threshold follows a noise floor (four times it) but never drops below 0.0056.
TEST(SpeechDetectorTest, ThresholdFollowsNoiseFloorWithMinimum) {
    SpeechDetector quiet(nullptr, 25);
    for (int i = 0; i < 500; ++i) {
        quiet.process(kSilence);
    }
    EXPECT_LT(quiet.noise_floor(), 1e-4f);
    EXPECT_FLOAT_EQ(quiet.threshold(), 0.0056f);

    // A steady 0.01 noise (above the threshold at first) pulls the floor up to it; the threshold becomes
    // 0.04.
    SpeechDetector noisy(nullptr, 25);
    const Frame noise = tone_frame(0.01f);
    for (int i = 0; i < 3000; ++i) {
        noisy.process(noise);
    }
    EXPECT_NEAR(noisy.noise_floor(), 0.01f, 0.0005f);
    EXPECT_NEAR(noisy.threshold(), 0.04f, 0.002f);
}

TEST(SpeechDetectorTest, FloorFallsFastRisesSlowly) {
    SpeechDetector d(nullptr, 25);
    d.process(kSilence);  // below the floor: k = 0.2
    EXPECT_NEAR(d.noise_floor(), 0.0014f * 0.8f, 1e-7f);
    SpeechDetector e(nullptr, 25);
    const Frame faint = tone_frame(0.004f);  // above the floor, below the threshold: k = 0.01
    e.process(faint);
    EXPECT_NEAR(e.noise_floor(), 0.0014f + (0.004f - 0.0014f) * 0.01f, 1e-6f);
    SpeechDetector f(nullptr, 25);
    f.process(kLoud);  // voiced: k = 0.0005
    EXPECT_NEAR(f.noise_floor(), 0.0014f + (0.05f - 0.0014f) * 0.0005f, 1e-6f);
}

TEST(SpeechDetectorTest, NeuralStageSeesSixteenBitRange) {
    NeuralFixture n;
    const Frame full = tone_frame(0.5f);
    n.detector.process(full);
    EXPECT_NEAR(*n.peak, 0.5f * std::sqrt(2.0f) * 32768.0f, 200.0f);
}

// A loud sound the estimator does not accept opens an episode that lasts while it stays loud.
TEST(SpeechDetectorTest, DoorSlamIsALoudEpisodeNotSpeech) {
    NeuralFixture n;
    *n.p = 0.3f;
    for (std::uint32_t i = 1; i <= 20; ++i) {
        EXPECT_EQ(n.detector.process(kLoud), SpeechChange::NoChange);
        EXPECT_TRUE(n.detector.loud_episode());
        EXPECT_EQ(n.detector.loud_episode_length(), i);
    }
    EXPECT_FALSE(n.detector.in_speech());
    // Closed after more than four quiet frames.
    for (int i = 0; i < 4; ++i) {
        n.detector.process(kSilence);
    }
    EXPECT_TRUE(n.detector.loud_episode());
    n.detector.process(kSilence);
    EXPECT_FALSE(n.detector.loud_episode());
}

TEST(SpeechDetectorTest, NeuralOnsetNeedsTwoConfidentFrames) {
    NeuralFixture n;
    *n.p = 0.89f;
    n.detector.process(kLoud);
    n.detector.process(kLoud);
    EXPECT_FALSE(n.detector.in_speech());
    *n.p = 0.9f;
    EXPECT_EQ(n.detector.process(kLoud), SpeechChange::NoChange);
    EXPECT_EQ(n.detector.process(kLoud), SpeechChange::Onset);
    EXPECT_FALSE(n.detector.loud_episode());
}

// Once in speech, 0.5 is enough to stay voiced; below it the frame counts towards the end.
struct HoldCase {
    const char* name;
    float p;
    bool still_in_speech;
};

class NeuralHoldTest : public testing::TestWithParam<HoldCase> {};

TEST_P(NeuralHoldTest, HoldsOrReleases) {
    NeuralFixture n;
    SpeechDetector d(std::make_unique<ScriptedEstimator>(n.p, n.peak), 3);
    *n.p = 1.0f;
    d.process(kLoud);
    ASSERT_EQ(d.process(kLoud), SpeechChange::Onset);
    *n.p = GetParam().p;
    for (int i = 0; i < 3; ++i) {
        d.process(kLoud);
    }
    EXPECT_EQ(d.in_speech(), GetParam().still_in_speech);
}

INSTANTIATE_TEST_SUITE_P(Probabilities, NeuralHoldTest,
                         testing::Values(HoldCase{"AboveHalfHolds", 0.6f, true},
                                         HoldCase{"HalfHolds", 0.5f, true},
                                         HoldCase{"BelowHalfReleases", 0.4f, false}),
                         vesk::test::name_field);

// A frame whose 10 ms chunks do not line up keeps the last probability until a chunk completes.
TEST(SpeechDetectorTest, ShortFramesReuseTheLastProbability) {
    NeuralFixture n;
    *n.p = 1.0f;
    const Frame loud_half(kFrameSamples / 4, 0.05f);
    n.detector.process(loud_half);  // 240 samples: no chunk yet, p = 0 from the start
    EXPECT_EQ(n.detector.process(loud_half), SpeechChange::NoChange);  // one chunk: p = 1, voiced (run 1)
    EXPECT_EQ(n.detector.process(loud_half), SpeechChange::Onset);     // no chunk: last p = 1 (run 2)
}

}  // namespace
}  // namespace vesk::pipeline
