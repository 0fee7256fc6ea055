/*
 * Drives an EngineLink through its states and checks what becomes of the frames pushed into it:
 * held while buffering, discarded while dropping, passed to a bounded queue once connected. Times
 * are handed in as offsets from T0, so a test sets the age of a frame without waiting. Frames
 * carry a number in their first sample, which lets a test read the queue and tell which ones
 * arrived and in what order.
 */
#include "pipeline/engine_link.h"

#include <gtest/gtest.h>
#include <string>

#include "engines/runtime.h"
#include "test_audio.h"

namespace vesk::pipeline {
namespace {

using namespace std::chrono_literals;
using Outcome = EngineLink::PushResult::Outcome;

const TimePoint T0{std::chrono::hours(3)};

// The tag is scaled to 1e-5 per step so that it hardly alters the loudness: tag 149 becomes
// 0.00149, against an RMS of 0.05 in a voiced frame.
Frame tagged(int tag, bool voiced) {
    Frame f = voiced ? test::tone_frame(0.05f) : Frame(kFrameSamples, 0.0f);
    f[0] = static_cast<float>(tag) * 1e-5f;
    return f;
}

// Rounds instead of truncating, since a multiple of 1e-5 is rarely exact in a float and the
// division can land just below the whole number.
int tag_of(const Frame& f) {
    return static_cast<int>(std::lround(f[0] / 1e-5f));
}

struct LinkFixture {
    // Must stay above queue, whose initializer calls runtime.executor(). Members are destroyed in
    // reverse order, so the runtime also outlives the queue.
    engines::Runtime runtime{1};
    EngineLink link;
    std::pair<engines::Sender<Frame>, engines::Receiver<Frame>> queue =
        engines::make_queue<Frame>(runtime.executor(), 256);

    std::vector<int> drain() {
        std::vector<int> tags;
        while (auto f = queue.second.try_receive()) {
            tags.push_back(tag_of(*f));
        }
        return tags;
    }
};

TEST(EngineLinkTest, IdleStartsBufferingAndAsksForTheDriver) {
    EngineLink link;
    auto r = link.push(tagged(1, true), T0);
    EXPECT_TRUE(r.left_idle);
    EXPECT_EQ(r.outcome, Outcome::Queued);
    EXPECT_EQ(link.state(), EngineLink::State::Buffering);
    EXPECT_FALSE(link.push(tagged(2, true), T0).left_idle);
}

// An open that took 1.5 s gets all of the speech, in order; one that took 3 s only the last 2 s.
struct OpenCase {
    std::chrono::milliseconds open_took;
    int first_tag;
};

class EngineLinkFlushTest : public testing::TestWithParam<OpenCase> {};

TEST_P(EngineLinkFlushTest, HandsOverFramesYoungerThanTwoSeconds) {
    LinkFixture f;
    f.link.set_buffering();
    const int frames = static_cast<int>(GetParam().open_took / kFrameDuration);
    for (int i = 0; i < frames; ++i) {
        f.link.push(tagged(i, true), T0 + i * kFrameDuration);
    }
    const TimePoint opened = T0 + GetParam().open_took;
    // In the 3 s case the last push came at 2.98 s, when frame 49 (0.98 s) was exactly 2 s old and
    // still allowed. It is 2.02 s old now, so connect has to apply the age limit itself.
    f.link.connect(f.queue.first, opened);
    EXPECT_EQ(f.link.state(), EngineLink::State::Connected);
    std::vector<int> expected;
    for (int i = GetParam().first_tag; i < frames; ++i) {
        expected.push_back(i);
    }
    EXPECT_EQ(f.drain(), expected);
}

INSTANTIATE_TEST_SUITE_P(Opens, EngineLinkFlushTest,
                         testing::Values(OpenCase{1500ms, 0},
                                         // frames from 1.0 s on are at most 2.0 s old at 3 s
                                         OpenCase{3000ms, 50}),
                         [](const ::testing::TestParamInfo<OpenCase>& param_info) {
                             return "OpenTook" + std::to_string(param_info.param.open_took.count()) + "Ms";
                         });

TEST(EngineLinkTest, BufferDropsFramesOlderThanTwoSecondsCountingVoicedOnes) {
    EngineLink link;
    link.set_buffering();
    link.push(tagged(0, true), T0);
    link.push(tagged(1, false), T0 + 10ms);
    link.push(tagged(2, true), T0 + 20ms);
    EXPECT_EQ(link.push(tagged(3, true), T0 + 2000ms).old_voiced_dropped, 0u);  // exactly 2 s: kept
    // The buffered frames are now 2021, 2011, 2001 and 21 ms old, so three go and frame 3 stays
    // beside the new one.
    const auto r = link.push(tagged(4, true), T0 + 2021ms);
    EXPECT_EQ(r.old_voiced_dropped, 2u);  // frames 0 and 2; frame 1 was silent
    EXPECT_EQ(link.buffered(), 2u);
}

TEST(EngineLinkTest, DroppingDiscardsAndReportsVoiced) {
    EngineLink link;
    link.set_dropping();
    auto voiced = link.push(tagged(1, true), T0);
    EXPECT_EQ(voiced.outcome, Outcome::Dropped);
    EXPECT_TRUE(voiced.voiced);
    EXPECT_FALSE(link.push(tagged(2, false), T0).voiced);
    EXPECT_EQ(link.buffered(), 0u);
}

TEST(EngineLinkTest, ConnectedPushesUntilFullThenLateThenClosed) {
    engines::Runtime runtime(1);
    auto [tx, rx] = engines::make_queue<Frame>(runtime.executor(), 2);
    EngineLink link;
    link.connect(tx, T0);
    // The link was given a copy of the sender, so its pushes must go on working after this one is
    // released.
    tx.reset();
    EXPECT_EQ(link.push(tagged(1, true), T0).outcome, Outcome::Sent);
    EXPECT_EQ(link.push(tagged(2, true), T0).outcome, Outcome::Sent);
    EXPECT_EQ(link.push(tagged(3, true), T0).outcome, Outcome::Late);
    // Two unread frames still fill the queue here, so a closed receiver wins over a full queue in
    // the outcome.
    rx.close();
    EXPECT_EQ(link.push(tagged(4, true), T0).outcome, Outcome::Closed);
}

TEST(EngineLinkTest, FlushStopsAtAFullInput) {
    engines::Runtime runtime(1);
    auto [tx, rx] = engines::make_queue<Frame>(runtime.executor(), 3);
    EngineLink link;
    link.set_buffering();
    for (int i = 0; i < 5; ++i) {
        link.push(tagged(i, true), T0);
    }
    // Five frames meet three slots: connect returns the number handed over, and the other two are
    // discarded instead of staying in the buffer.
    EXPECT_EQ(link.connect(tx, T0), 3u);
    EXPECT_EQ(link.buffered(), 0u);
}

TEST(EngineLinkTest, LeavingConnectedEndsTheSessionInput) {
    engines::Runtime runtime(1);
    auto [tx, rx] = engines::make_queue<Frame>(runtime.executor(), 4);
    EngineLink link;
    // Moved so that the test keeps no sender of its own; the end that rx sees must then come from
    // set_dropping.
    link.connect(std::move(tx), T0);
    link.set_dropping();
    EXPECT_FALSE(rx.try_receive());
    EXPECT_TRUE(rx.ended());
}

}  // namespace
}  // namespace vesk::pipeline
