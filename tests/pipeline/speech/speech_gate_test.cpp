#include "pipeline/speech/speech_gate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "pipeline/test_audio.h"

namespace vesk::pipeline {
namespace {

using namespace std::chrono_literals;
using test::tone_frame;

class FixedEstimator final : public VoiceEstimator {
  public:
    explicit FixedEstimator(std::shared_ptr<float> p) : p_(std::move(p)) {}
    float process(std::span<const float, kChunkSamples>) override { return *p_; }

  private:
    std::shared_ptr<float> p_;
};

// Drives a detector and a gate together the way the processing thread does, recording what reaches the
// engine. Frames carry their sequence number in sample 0 (scaled far below audibility) so order and
// identity can be checked.
constexpr float kTagScale = 1e-5f;

int tag_of(const Frame& f) {
    return static_cast<int>(std::lround(f[0] / kTagScale));
}

struct GateFixture {
    explicit GateFixture(bool neural = false, std::uint32_t end_frames = 25)
        : detector(neural ? std::make_unique<FixedEstimator>(p) : nullptr, end_frames), gate(300ms, 500ms) {}

    void step(float level, std::optional<TimePoint> last_translated = std::nullopt) {
        Frame f = level > 0.0f ? tone_frame(level) : Frame(kFrameSamples, 0.0f);
        f[0] = static_cast<float>(next) * kTagScale;
        ++next;
        detector.process(f);
        if (gate.decide(f, now, detector, last_translated) == SpeechGate::Decision::Send) {
            for (auto& q : gate.take_queued()) {
                sent.push_back(tag_of(q));
            }
            sent.push_back(tag_of(f));
        }
        now += kFrameDuration;
    }

    std::shared_ptr<float> p = std::make_shared<float>(0.0f);
    SpeechDetector detector;
    SpeechGate gate;
    TimePoint now{};
    int next = 0;
    std::vector<int> sent;
};

TEST(SpeechGateTest, PreRollOfFifteenFramesArrivesBeforeTheOnsetInOrder) {
    GateFixture g;
    EXPECT_EQ(g.gate.max_queued(), 15u);
    for (int i = 0; i < 40; ++i) {
        g.step(0.0f);
    }
    EXPECT_TRUE(g.sent.empty());
    EXPECT_EQ(g.gate.queued(), 15u);
    g.step(0.05f);  // 40: loud, no onset yet (without the neural stage nothing is sent)
    EXPECT_TRUE(g.sent.empty());
    g.step(0.05f);  // 41: onset
    std::vector<int> expected;
    for (int i = 26; i <= 41; ++i) {
        expected.push_back(i);  // 15 kept frames (26..40) then the onset frame; older silence never sent
    }
    EXPECT_EQ(g.sent, expected);
}

TEST(SpeechGateTest, TailKeepsSendingAfterTheEndThenStops) {
    GateFixture g(false, 5);
    g.step(0.05f);
    g.step(0.05f);
    ASSERT_TRUE(g.detector.in_speech());
    const auto last_in_speech = g.now - kFrameDuration;
    g.sent.clear();
    // 5 frames of hangover (still in speech for 4 of them), then the 500 ms tail from the last in-speech
    // frame.
    for (int i = 0; i < 60; ++i) {
        g.step(0.0f);
    }
    ASSERT_FALSE(g.detector.in_speech());
    // In speech for 4 more frames: the deadline is the 4th silent frame's time + 500 ms.
    const auto deadline = last_in_speech + 4 * kFrameDuration + 500ms;
    const auto frames_until_deadline =
        static_cast<int>((deadline - last_in_speech - kFrameDuration) / kFrameDuration);
    EXPECT_EQ(static_cast<int>(g.sent.size()), frames_until_deadline);
    EXPECT_EQ(g.gate.tail_deadline(), deadline);
}

TEST(SpeechGateTest, RecentTranslatedVoiceKeepsTheGateOpen) {
    GateFixture g;
    // No deadline, translated voice arrived 0.5 s ago: silence is sent.
    g.step(0.0f, g.now - 500ms);
    EXPECT_EQ(g.sent.size(), 1u);
    // 0.8 s ago is no longer recent.
    g.step(0.0f, g.now - 800ms);
    EXPECT_EQ(g.sent.size(), 1u);
    EXPECT_EQ(g.gate.queued(), 1u);
}

TEST(SpeechGateTest, RecentTranslationExtendsBeyondTheTail) {
    GateFixture g(false, 1);
    g.step(0.05f);
    g.step(0.05f);
    g.step(0.0f);  // end
    g.sent.clear();
    for (int i = 0; i < 100; ++i) {
        g.step(0.0f, g.now - 100ms);  // the engine keeps answering
    }
    EXPECT_EQ(g.sent.size(), 100u);
    g.step(0.0f);
    EXPECT_EQ(g.sent.size(), 100u);
}

// With the neural stage, a loud noise is sent for its first 20 frames (with the pre-roll), then held back.
TEST(SpeechGateTest, UnconfirmedLoudNoiseIsSentForTwentyFrames) {
    GateFixture g(true);
    *g.p = 0.2f;
    for (int i = 0; i < 5; ++i) {
        g.step(0.0f);
    }
    for (int i = 0; i < 40; ++i) {
        g.step(0.05f);
    }
    EXPECT_FALSE(g.detector.in_speech());
    EXPECT_EQ(g.sent.size(), 5u + 20u);  // pre-roll, then the first 20 loud frames
    EXPECT_EQ(g.sent[5], 5);
    EXPECT_EQ(g.sent.back(), 24);
}

TEST(SpeechGateTest, WithoutNeuralStageLoudNoiseWaitsForOnset) {
    GateFixture g(false);
    g.step(0.05f);
    EXPECT_TRUE(g.sent.empty());
}

TEST(SpeechGateTest, ClearForgetsQueueAndTail) {
    GateFixture g;
    g.step(0.05f);
    g.step(0.05f);
    g.step(0.0f);
    ASSERT_TRUE(g.gate.tail_deadline());
    g.gate.clear();
    EXPECT_FALSE(g.gate.tail_deadline());
    EXPECT_EQ(g.gate.queued(), 0u);
}

}  // namespace
}  // namespace vesk::pipeline
