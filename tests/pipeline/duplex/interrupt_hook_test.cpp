/*
 * Checks how speech from one side lowers or cuts the translated voice playing towards the other.
 * The first suite drives the hook directly with made-up instants and a recording playback, so it
 * needs no sleeping. The second runs both pipelines with the real hook and measures the loudness
 * on the cable.
 */
#include "pipeline/duplex/interrupt_hook.h"

#include <gtest/gtest.h>

#include "engines/echo_engine.h"
#include "pipeline/pipeline_fixture.h"
#include "pipeline/recording_playback.h"
#include "support/case_name.h"
#include "support/scripted_engine.h"

namespace vesk::pipeline {
namespace {

using namespace std::chrono_literals;
using test::RecordingPlayback;

// Inbound events at chosen instants, with cut checks by the outbound processing thread in between.
struct Step {
    // Onset and End go to the hook as speech events, while Check asks the outbound state whether a
    // pending cut is due.
    enum class What : std::uint8_t { Onset, End, Check } what;
    std::chrono::milliseconds at;
};

// One timeline of steps with the gains and clears it must produce.
struct HookCase {
    const char* name;
    InterruptMode mode;
    bool outbound_translating;
    std::vector<Step> steps;
    std::vector<float> gains;  // every gain set on the outbound playback, in order
    std::size_t cuts;          // clears of the outbound playback
};

class InterruptHookTest : public testing::TestWithParam<HookCase> {};

TEST_P(InterruptHookTest, DucksAndCuts) {
    const auto& c = GetParam();
    auto [tx, rx] = make_event_queue<PipelineEvent>();
    auto p = std::make_unique<RecordingPlayback>();
    // Kept because ownership moves into the shared state below. The pointer stays valid while
    // outbound lives, which is until the end of the test.
    auto* playback = p.get();
    auto outbound = std::make_shared<PipelineShared>(Direction::Outbound, "en-US", std::move(tx),
                                                     std::move(p), PipelineTiming{});
    outbound->translating.store(c.outbound_translating);
    const TimePoint t0 = Clock::now();
    // Marks voice as playing well past the last step, so only a cut can clear the mark.
    outbound->set_playing_until(t0 + 10s);
    InterruptHook hook(c.mode, outbound);
    for (const auto& step : c.steps) {
        switch (step.what) {
            case Step::What::Onset:
                hook.on_event(PipelineEvent::SpeechStarted(), t0 + step.at);
                break;
            case Step::What::End:
                hook.on_event(PipelineEvent::SpeechEnded(), t0 + step.at);
                break;
            case Step::What::Check:
                // The hook only schedules the cut; this call carries it out once the given time
                // has reached it.
                outbound->cut_if_due(t0 + step.at);
                break;
        }
    }
    const auto log = playback->log();
    EXPECT_EQ(log.gains, c.gains);
    EXPECT_EQ(log.clears, c.cuts);
    EXPECT_EQ(outbound->playing_until().has_value(), c.cuts == 0);  // a cut ends the playing indicator
}

using W = Step::What;
// Speech lowers the gain to 0.125, about -18 dB, and its end restores 1.0. In Cut mode a clear
// also falls due 400 ms after the onset, unless the speech ends first. In NewOnsetStartsANewWait
// the second onset at 500 ms moves the due time to 900, so 850 and 880 do nothing and 920 cuts.
// With translation off nothing is lowered, yet the end still sets 1.0.
INSTANTIATE_TEST_SUITE_P(
    Cases, InterruptHookTest,
    testing::Values(
        HookCase{"DuckWhileTheOtherSideSpeaks",
                 InterruptMode::Duck,
                 true,
                 {{W::Onset, 0ms}, {W::Check, 500ms}, {W::Check, 2s}, {W::End, 3s}},
                 {0.125f, 1.0f},
                 0},
        HookCase{"CutAfter400Ms",
                 InterruptMode::Cut,
                 true,
                 {{W::Onset, 0ms}, {W::Check, 380ms}, {W::Check, 420ms}, {W::Check, 900ms}, {W::End, 1s}},
                 {0.125f, 1.0f},
                 1},
        HookCase{"ShortSpeechOnlyDucks",
                 InterruptMode::Cut,
                 true,
                 {{W::Onset, 0ms}, {W::Check, 280ms}, {W::End, 300ms}, {W::Check, 500ms}, {W::Check, 2s}},
                 {0.125f, 1.0f},
                 0},
        HookCase{"NewOnsetStartsANewWait",
                 InterruptMode::Cut,
                 true,
                 {{W::Onset, 0ms},
                  {W::End, 300ms},
                  {W::Onset, 500ms},
                  {W::Check, 850ms},
                  {W::Check, 880ms},
                  {W::Check, 920ms}},
                 {0.125f, 1.0f, 0.125f},
                 1},
        HookCase{"TranslationOffLowersNothing",
                 InterruptMode::Cut,
                 false,
                 {{W::Onset, 0ms}, {W::Check, 500ms}, {W::End, 1s}},
                 {1.0f},
                 0},
        HookCase{"OffDoesNothing",
                 InterruptMode::Off,
                 true,
                 {{W::Onset, 0ms}, {W::Check, 500ms}, {W::End, 1s}},
                 {},
                 0}),
    vesk::test::name_field);

// --- Through the pipelines: the user's translation plays on the cable while the other side starts talking.

std::vector<double> window_rms(const std::vector<float>& s, std::size_t window = 4'800) {
    std::vector<double> out;
    for (std::size_t start = 0; start + window <= s.size(); start += window) {
        out.push_back(audio::rms(std::span<const float>(s.data() + start, window)));
    }
    return out;
}

// Takes the mode as parameter, so Duck and Cut run the same scenario and differ only in the
// expected levels.
class InterruptPipelineTest : public pipeline::test::PipelineFixture,
                              public testing::WithParamInterface<InterruptMode> {};

TEST_P(InterruptPipelineTest, OtherSideSpeakingLowersOrCutsTheUsersTranslation) {
    const InterruptMode mode = GetParam();
    config.inbound = inbound_config();
    config.interrupt = mode;
    // Installs the real hook; the pipelines obtain it through this extension, so it must be set
    // before start().
    extensions.make_interrupt_hook = make_interrupt_hook;
    // The outbound engine answers with 2.8 s of translated voice (all of it fits the queue) once it opens.
    vesk::test::ScriptedEngine::Session session;
    session.events.push_back({300ms, engines::EngineEvent::Audio(pipeline::test::speech(2.8, 0.1f))});
    auto outbound_engine = std::make_shared<vesk::test::ScriptedEngine>(
        "roteiro", std::vector<vesk::test::ScriptedEngine::Open>{},
        vesk::test::ScriptedEngine::Open::opening(session));
    start(outbound_engine, std::make_shared<vesk::test::ScriptedEngine>("entrada"));
    ASSERT_NE(wait_for([](const DirectedEvent& e) {
                  auto* v = e.event.get_if<PipelineEvent::VoicePlaying>();
                  return e.direction == Direction::Outbound && v && v->playing;
              }),
              nullptr);
    // Lets the voice settle on the cable. The output is then discarded so that window 0 begins
    // about when the other side starts to speak.
    collect_for(200ms);
    sim.take_output("cable_a_in");
    sim.feed("cable_b_out", pipeline::test::speech(0.8, 0.05f));
    ASSERT_NE(wait_for([](const DirectedEvent& e) {
                  return e.direction == Direction::Inbound &&
                         e.event.kind() == PipelineEvent::Kind::SpeechEnded;
              }),
              nullptr);
    collect_for(300ms);
    const auto levels = window_rms(sim.take_output("cable_a_in"));
    // Guards the fixed window positions used below, which reach up to index 11.
    ASSERT_GE(levels.size(), 15u);
    const double full = 0.1;
    // During the other side's speech (it starts within a few windows) the voice is at most the duck level.
    const double during = *std::min_element(levels.begin() + 5, levels.begin() + 12);
    EXPECT_LT(during, full * 0.2);
    const double after = levels.back();
    if (mode == InterruptMode::Duck) {
        EXPECT_GT(during, full * 0.05);  // lowered, not gone
        EXPECT_GT(after, full * 0.8);    // back to full once the other side stopped
    } else {
        EXPECT_LT(during, full * 0.01);  // thrown away after 400 ms
        // The gain returns to 1.0 when the speech ends, so silence here means the queue was really
        // emptied.
        EXPECT_LT(after, full * 0.01);   // and it does not come back
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, InterruptPipelineTest,
                         testing::Values(InterruptMode::Duck, InterruptMode::Cut),
                         [](const auto& param_info) {
                             return std::string(param_info.param == InterruptMode::Duck ? "Duck" : "Cut");
                         });

}  // namespace
}  // namespace vesk::pipeline
