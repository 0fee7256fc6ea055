#include "pipeline/pipeline_shared.h"

#include <gtest/gtest.h>

#include <thread>

#include "pipeline/duplex/cue_tones.h"
#include "recording_playback.h"
#include "support/case_name.h"
#include "test_audio.h"

namespace vesk::pipeline {
namespace {

using namespace std::chrono_literals;
using test::RecordingPlayback;

struct SharedRig {
    SharedRig() {
        auto [tx, rx] = make_event_queue<PipelineEvent>();
        events = std::move(rx);
        auto p = std::make_unique<RecordingPlayback>();
        playback = p.get();
        shared = std::make_shared<PipelineShared>(Direction::Inbound, "pt-BR", std::move(tx), std::move(p),
                                                  PipelineTiming{});
        shared->translating.store(true);
    }

    EventReceiver<PipelineEvent> events;
    RecordingPlayback* playback = nullptr;
    std::shared_ptr<PipelineShared> shared;
};

// A chunk that passed the checks just before a mute or a switch-off must not be written after the clear
// that the control makes under the playback lock.
struct LateChunkCase {
    const char* name;
    PlaySource source;
    bool mute;  // else switch translation off
    bool written;
};

class LateChunkTest : public testing::TestWithParam<LateChunkCase> {};

TEST_P(LateChunkTest, ChunkWaitingForTheLockIsCheckedAgain) {
    const auto& c = GetParam();
    SharedRig rig;
    const auto chunk = test::tone_frame(0.05f);
    std::optional control(rig.shared->playback.lock());  // the control holds the lock...
    std::thread player([&] { rig.shared->play(chunk, Clock::now(), c.source); });
    std::this_thread::sleep_for(50ms);  // ...while the chunk, past its first check, waits for it
    if (c.mute) {
        rig.shared->muted.store(true);
    } else {
        rig.shared->translating.store(false);
    }
    rig.playback->clear();
    control.reset();
    player.join();
    EXPECT_EQ(rig.playback->log().written_since_clear > 0, c.written);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LateChunkTest,
    testing::Values(LateChunkCase{"TranslatedAfterMute", PlaySource::Translated, true, false},
                    LateChunkCase{"OriginalAfterMute", PlaySource::Original, true, false},
                    LateChunkCase{"TranslatedAfterSwitchOff", PlaySource::Translated, false, false},
                    // The original voice is what plays while translation is off.
                    LateChunkCase{"OriginalAfterSwitchOff", PlaySource::Original, false, true}),
    vesk::test::name_field);

TEST(PipelineSharedCue, PlaysAsACueArmsTheGateAndObeysTheMute) {
    SharedRig rig;
    const TimePoint base = Clock::now();
    rig.shared->echo_gate_to_arm = std::make_shared<EchoGate>(base);
    rig.playback->queued = 3s;  // translation queued: a cue does not wait behind it
    const auto cue = synthesize_cue(CueKind::CueOff);
    rig.shared->play_cue(cue, base);
    auto log = rig.playback->log();
    ASSERT_EQ(log.cues.size(), 1u);
    EXPECT_EQ(log.cues[0], cue.size());
    EXPECT_EQ(log.writes, 0u);
    // Heard from now to the end of the cue (200 ms) plus the output latency, then the gate's hold.
    EXPECT_EQ(rig.shared->echo_gate_to_arm->mute_until_us(), 200'000u + 40'000u + 300'000u);
    EXPECT_FALSE(rig.shared->playing_until());  // a cue is not translated voice

    rig.shared->set_muted(true);
    rig.shared->play_cue(cue, base);
    log = rig.playback->log();
    ASSERT_EQ(log.cues.size(), 2u);
    EXPECT_EQ(log.cues[1], 0u);  // muting stopped the cue; the later cue was not played
}

}  // namespace
}  // namespace vesk::pipeline
