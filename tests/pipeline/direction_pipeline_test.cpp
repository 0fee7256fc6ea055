/*
 * Runs whole pipelines between simulated audio devices and scripted engines, and checks the events
 * and samples that come out. A test sets config and extensions first, because start() builds the
 * directions from them, then feeds a capture device and reads what reached a playback device.
 * Outbound sound goes from "mic" to "cable_a_in", inbound sound from "cable_b_out" to "phones".
 * The wait and collect helpers gather events into seen, which keeps growing through a test, so
 * totals cover everything since the start. take_output() empties what it returns, and tests call
 * it once just to discard sound from an earlier phase.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "engines/echo_engine.h"
#include "pipeline_fixture.h"
#include "support/case_name.h"
#include "support/scripted_engine.h"

namespace vesk::pipeline {
namespace {

using namespace std::chrono_literals;
using engines::EngineError;
using engines::EngineEvent;
using Kind = PipelineEvent::Kind;
using test::speech;
using test::voiced_samples;
using vesk::test::ScriptedEngine;

// Adds nothing to the fixture beyond a suite name, and serves as the base of the slow-open and
// back-off suites.
class DirectionPipelineTest : public test::PipelineFixture {};

// Builds an engine whose every open succeeds after open_delay and whose sessions send their input
// back. The list of scripted opens is empty, so each open, including one made for a renewal, uses
// the fallback given as the last argument.
std::shared_ptr<ScriptedEngine> echoing_engine(std::chrono::milliseconds open_delay = 0ms) {
    ScriptedEngine::Session session;
    session.echo_input = true;
    return std::make_shared<ScriptedEngine>("roteiro", std::vector<ScriptedEngine::Open>{},
                                            ScriptedEngine::Open::opening(session, open_delay));
}

TEST_F(DirectionPipelineTest, TranslationOffPassesTheVoiceAndStillReportsEnds) {
    // With translation off the voice goes straight to the cable, so the test expects an end of
    // speech without a matching SpeechStarted. The initial state is announced as an event too,
    // which is why the first TranslatingChanged says off.
    config.outbound.start_translating = false;
    start(echo());
    auto* first = wait_kind(Kind::TranslatingChanged);
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(first->event.get_if<PipelineEvent::TranslatingChanged>()->on);
    EXPECT_EQ(first->direction, Direction::Outbound);
    sim.feed("mic", speech(1.0));
    ASSERT_NE(wait_kind(Kind::SpeechEnded, 5s), nullptr);
    // Checked only after SpeechEnded has arrived: a start for the same speech would already be in
    // seen by then.
    EXPECT_EQ(count(Kind::SpeechStarted), 0u);
    const auto out = sim.take_output("cable_a_in");
    // Most of the second of speech came out of the cable, lifted by the gain and under full scale.
    EXPECT_GT(voiced_samples(out), 30'000u);
    float peak = 0.0f;
    for (float s : out) {
        peak = std::max(peak, std::fabs(s));
    }
    EXPECT_GT(peak, 0.0708f);  // the input's peak
    EXPECT_LT(peak, 1.0f);
}

TEST_F(DirectionPipelineTest, EchoEngineVoiceComesBackAfterItsDelay) {
    start(echo(500ms));
    ASSERT_NE(wait_kind(Kind::EngineReady), nullptr);
    // Empties the cable so the sample count at the end covers only sound that came after the
    // engine was ready.
    sim.take_output("cable_a_in");
    sim.feed("mic", speech(1.0));
    ASSERT_NE(wait_kind(Kind::SpeechStarted), nullptr);
    const auto* latency = wait_kind(Kind::FirstAudioLatency, 5s);
    ASSERT_NE(latency, nullptr);
    // Dividing by 1000 gives milliseconds. The engine holds the voice for 500 ms, so a latency
    // above 450 shows the measurement includes the engine's delay, with 50 ms of slack for where
    // timing begins.
    const auto ms = latency->event.get_if<PipelineEvent::FirstAudioLatency>()->latency.count() / 1000;
    EXPECT_GT(ms, 450);
    ASSERT_NE(wait_for([](const DirectedEvent& e) {
                  auto* v = e.event.get_if<PipelineEvent::VoicePlaying>();
                  return v && v->playing;
              }),
              nullptr);
    ASSERT_NE(wait_kind(Kind::SpeechEnded, 5s), nullptr);
    // The returned voice runs half a second behind the microphone, so its tail is still playing
    // when the end of speech is reported. Reading the cable at once would miss that tail.
    collect_for(800ms);
    EXPECT_GT(voiced_samples(sim.take_output("cable_a_in")), 30'000u);
}

// Engine opens slowly while the user already speaks: what was said during the open reaches the engine,
// but never audio older than 2 s. A second after the open the engine holds the buffer plus a second of live
// frames (economy off: every frame is sent).
struct SlowOpenCase {
    // Time the scripted open takes, during which the microphone is already receiving speech.
    std::chrono::milliseconds open_took;
    // Bounds for the frames the engine has received one second after it became ready. They leave
    // room for scheduling, since the pipeline runs in real time.
    std::size_t min_frames;
    std::size_t max_frames;
};

class SlowOpenTest : public DirectionPipelineTest, public testing::WithParamInterface<SlowOpenCase> {};

TEST_P(SlowOpenTest, BufferedFramesReachTheEngine) {
    auto engine = std::make_shared<ScriptedEngine>(
        "roteiro", std::vector<ScriptedEngine::Open>{},
        ScriptedEngine::Open::opening(ScriptedEngine::Session{}, GetParam().open_took));
    start(engine);
    // Six seconds of speech outlast the longest open, 3 s, plus the second collected afterwards,
    // so frames keep coming for the whole measurement.
    sim.feed("mic", speech(6.0));
    ASSERT_NE(wait_kind(Kind::EngineReady, 10s), nullptr);
    collect_for(1000ms);
    const auto received = engine->chunks_received();
    EXPECT_GE(received, GetParam().min_frames);
    EXPECT_LE(received, GetParam().max_frames);
}

// A frame is 20 ms, so a 1.5 s open buffers 1500 / 20 = 75 frames, and a 3 s open keeps only the
// newest 2 s, 100 frames. The live second adds about 50, accepted as 40 to 65. The second case
// therefore allows 140 to 165, which the 200 frames of an unlimited buffer would exceed.
INSTANTIATE_TEST_SUITE_P(Opens, SlowOpenTest,
                         testing::Values(SlowOpenCase{1500ms, 75 + 40, 75 + 65},
                                         // without the age limit there would be 150 + 50
                                         SlowOpenCase{3000ms, 100 + 40, 100 + 65}),
                         [](const ::testing::TestParamInfo<SlowOpenCase>& param_info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // duration is written as in OpenTook1500Ms.
                             return "OpenTook" + std::to_string(param_info.param.open_took.count()) + "Ms";
                         });

// A session that ran past the quick-failure window was a success: the back-off starts over. One that
// failed within it was not: the back-off keeps growing.
struct BackoffCase {
    const char* name;
    // How long the one successful session lives before it fails; zero makes it fail straight after
    // opening.
    std::chrono::milliseconds session_runs;
    // Expected delay in seconds before the next try, one for each error in order, before the
    // random spread is applied.
    double bases[6];
};

class BackoffAcrossSessionsTest : public DirectionPipelineTest,
                                  public testing::WithParamInterface<BackoffCase> {};

// Scripts three failed opens, one session that opens and then fails, and failed opens from there
// on. The six errors checked are thus three opens, the session's own failure at index 3, and two
// more opens. Whether the delay at index 3 drops back to the first step depends on how long that
// session lasted against the quick-failure window.
TEST_P(BackoffAcrossSessionsTest, FailedOpensBackOffAndStartOverOnlyAfterALastingSession) {
    using Open = ScriptedEngine::Open;
    // The window lies between the two tested lifetimes, 0 and 500 ms, so one session counts as a
    // quick failure and the other as a success.
    config.timing.quick_failure_window = 300ms;
    std::vector<ScriptedEngine::TimedEvent> before_failing;
    // The session fails once its events are used up, so a single event due after session_runs
    // keeps it alive that long. Without an event it fails immediately.
    if (GetParam().session_runs > 0ms) {
        before_failing.push_back({GetParam().session_runs, EngineEvent::Notice("ainda aqui")});
    }
    auto engine = std::make_shared<ScriptedEngine>(
        "roteiro",
        std::vector<Open>{Open::failing(EngineError::connect_failed("recusado")),
                          Open::failing(EngineError::connect_failed("recusado")),
                          Open::failing(EngineError::connect_failed("recusado")),
                          Open::opening(ScriptedEngine::Session::failing_after(before_failing, "caiu"))},
        Open::failing(EngineError::connect_failed("recusado")));
    start(engine);
    std::vector<std::string> errors;
    for (int i = 0; i < 6; ++i) {
        // Searching from seen.size() skips errors already collected. Without it every turn would
        // find the first error again and the six delays could not be compared.
        auto* e = wait_text(Kind::Error, "motor: ", 10s, seen.size());
        ASSERT_NE(e, nullptr) << i;
        errors.push_back(e->event.get_if<PipelineEvent::Error>()->text);
    }
    // Failed opens must not announce readiness; only the fourth open does.
    ASSERT_EQ(count(Kind::EngineReady), 1u);
    for (std::size_t i = 0; i < errors.size(); ++i) {
        const auto dash = errors[i].find(" — tentando de novo em ");
        ASSERT_NE(dash, std::string::npos) << errors[i];
        EXPECT_TRUE(errors[i].ends_with(" s")) << errors[i];
        // Both find() and size() count bytes, so the offset is right even though the dash takes
        // several bytes in UTF-8. strtod stops at the space before the unit.
        const double delay =
            std::strtod(errors[i].c_str() + dash + std::string(" — tentando de novo em ").size(), nullptr);
        const double base = GetParam().bases[i];
        // Allows a spread of 20% either way, plus 0.05 s for a delay printed with one decimal. A
        // base of 0.4 accepts 0.27 to 0.53, which stays clear of the ranges for 0.2 and 0.8.
        EXPECT_GE(delay, base * 0.8 - 0.05) << errors[i];
        EXPECT_LE(delay, base * 1.2 + 0.05) << errors[i];
        // Index 3 is the session that opened and then broke, so its text comes from the session
        // and not from a refused connection.
        if (i == 3) {
            EXPECT_EQ(errors[i].substr(0, dash), "motor: caiu");
        } else {
            EXPECT_EQ(errors[i].substr(0, dash),
                      "motor: " + EngineError::connect_failed("recusado").display());
        }
    }
}

// Lasting runs 500 ms, past the 300 ms window, so its fourth delay is 0.1 again. DroppedAtOnce
// continues from 0.4 to 0.8 and 1.6, then stops at the ceiling of 3.0 where doubling would give
// 3.2.
INSTANTIATE_TEST_SUITE_P(Sessions, BackoffAcrossSessionsTest,
                         testing::Values(BackoffCase{"Lasting", 500ms, {0.1, 0.2, 0.4, 0.1, 0.2, 0.4}},
                                         BackoffCase{"DroppedAtOnce", 0ms, {0.1, 0.2, 0.4, 0.8, 1.6, 3.0}}),
                         vesk::test::name_field);

TEST_F(DirectionPipelineTest, OpenDeadlineIsAnError) {
    // The open needs 3 s, ten times the deadline, so the pipeline has to give up by itself. The
    // abandoned open is counted by the engine, which shows that it was dropped and not waited for.
    config.timing.open_deadline = 300ms;
    auto engine = echoing_engine(3s);
    start(engine);
    auto* e = wait_text(Kind::Error, "motor: o motor não abriu a sessão a tempo — tentando de novo em ", 5s);
    ASSERT_NE(e, nullptr);
    EXPECT_GE(engine->opens_abandoned(), 1u);
}

TEST_F(DirectionPipelineTest, ReconnectingDropsVoicedFramesAndCountsThem) {
    using Open = ScriptedEngine::Open;
    // The first snapshot comes at 1.5 s, after the second of speech has been fed and before the
    // reconnection wait is over.
    config.timing.metrics_interval = 1500ms;
    // Every step is 2 s, so even the shortest wait after the 20% spread, 1.6 s, is still running
    // when the metrics are taken. A short wait would let new opens start and blur which counter
    // the frames belong to.
    config.timing.backoff = {2000ms, 2000ms, 2000ms, 2000ms, 2000ms, 2000ms};
    ScriptedEngine::Session ends_at_once;
    // The session has no events, so it ends as soon as it opens and the pipeline goes into its
    // wait.
    ends_at_once.ending = ScriptedEngine::Session::Ending::AfterEvents;
    auto engine = std::make_shared<ScriptedEngine>("roteiro", std::vector<Open>{Open::opening(ends_at_once)},
                                                   Open::failing(EngineError::connect_failed("x")));
    start(engine);
    ASSERT_NE(wait_text(Kind::Error, "motor: o motor encerrou a sessão — tentando de novo em "), nullptr);
    // Fed only after the error has been seen, so the voice falls inside the wait between attempts.
    sim.feed("mic", speech(1.0));
    auto* metrics = wait_kind(Kind::Metrics, 5s);
    ASSERT_NE(metrics, nullptr);
    const auto& snap = *metrics->event.get_if<PipelineEvent::Metrics>()->snapshot;
    EXPECT_GT(snap.dropped_reconnecting, 10u);
    // Frames lost while waiting to reconnect have their own counter and must not also appear as
    // dropped for age.
    EXPECT_EQ(snap.dropped_old, 0u);
}

TEST_F(DirectionPipelineTest, PassesOriginalVoiceWhileEngineUnavailable) {
    config.outbound.pass_original_while_unavailable = true;
    // A thousand failed opens keep the engine unavailable for the whole test, however often the
    // pipeline retries.
    start(ScriptedEngine::failing_first("roteiro", 1000, EngineError::connect_failed("x")));
    sim.feed("mic", speech(1.0));
    ASSERT_NE(wait_text(Kind::Notice, "motor indisponível: passando a voz original até ele voltar"), nullptr);
    collect_for(1500ms);
    // Retries go on failing during the collected 1.5 s, so a notice tied to each failure instead
    // of to the outage would be counted more than once here.
    std::size_t notices = 0;
    for (const auto& e : seen) {
        auto* n = e.event.get_if<PipelineEvent::Notice>();
        notices += n && n->text.starts_with("motor indisponível") ? 1u : 0u;
    }
    EXPECT_EQ(notices, 1u);  // once per outage
    EXPECT_GT(voiced_samples(sim.take_output("cable_a_in")), 30'000u);
}

// Switching translation back on right after speaking renews the session, so the translation of what was
// said before never plays; after a long silence it does not.
TEST_F(DirectionPipelineTest, SwitchOnRightAfterSpeakingRenewsTheSession) {
    auto engine = echoing_engine();
    start(engine);
    ASSERT_NE(wait_kind(Kind::EngineReady), nullptr);
    sim.feed("mic", speech(0.5));
    ASSERT_NE(wait_kind(Kind::SpeechStarted), nullptr);
    // Lets some of the voice reach the engine before the switch. Renewal depends on voice sent a
    // short time ago.
    collect_for(300ms);
    // set_translating() returns the state from before the call. The three results read on, off,
    // off, and the middle call changes nothing.
    EXPECT_TRUE(out().set_translating(false));
    EXPECT_FALSE(out().set_translating(false));  // no change, no event
    EXPECT_FALSE(out().set_translating(true));
    ASSERT_NE(wait_text(Kind::Notice, "sessão renovada para não tocar tradução antiga"), nullptr);
    // The switch-on's own event follows the notice; wait for it too before counting.
    ASSERT_NE(wait_for(
                  [&](const DirectedEvent&) {
                      // The predicate ignores the event it is given and looks at totals, because
                      // two independent things must both have happened: the second session and the
                      // third switch event.
                      return engine->sessions_opened() == 2 && count(Kind::TranslatingChanged) >= 3;
                  },
                  3s),
              nullptr);
    EXPECT_EQ(count(Kind::TranslatingChanged), 3u);  // start, off, on
}

TEST_F(DirectionPipelineTest, SwitchOnAfterSilenceKeepsTheSession) {
    config.outbound.start_translating = false;
    auto engine = echoing_engine();
    start(engine);
    ASSERT_NE(wait_kind(Kind::EngineReady), nullptr);  // connect at start
    EXPECT_FALSE(out().set_translating(true));
    // Time for a renewal to show up if one were wrongly triggered. No voice was fed, so the
    // session opened at the start must remain the only one.
    collect_for(500ms);
    EXPECT_EQ(engine->opens_started(), 1u);
    for (const auto& e : seen) {
        auto* n = e.event.get_if<PipelineEvent::Notice>();
        EXPECT_FALSE(n && n->text.starts_with("sessão renovada")) << n->text;
    }
}

// The first open takes 2 s and the switches happen about 1 s in, so the renewal arrives while that
// open is pending. The pipeline must leave it and start a second one, and only the second may
// report EngineReady.
TEST_F(DirectionPipelineTest, GenerationChangeWhileOpeningOpensAgainAtOnce) {
    auto engine = echoing_engine(2000ms);
    config.outbound.start_translating = false;
    start(engine);
    sim.feed("mic", speech(0.6));
    collect_for(700ms);  // pass-through, nothing sent
    out().set_translating(true);
    sim.feed("mic", speech(0.4));
    collect_for(300ms);  // these frames are buffered for the session being opened
    // Off and on again with voice just buffered asks for a renewed session, as translation of that
    // voice would be out of date.
    out().set_translating(false);
    out().set_translating(true);  // voice was just sent: renewal while the first open is under way
    ASSERT_NE(wait_text(Kind::Notice, "sessão renovada"), nullptr);
    ASSERT_NE(wait_kind(Kind::EngineReady, 8s), nullptr);
    // Two opens but one EngineReady: the result of the first open never counts as a usable
    // session.
    EXPECT_EQ(engine->opens_started(), 2u);
    EXPECT_EQ(count(Kind::EngineReady), 1u);
}

TEST_F(DirectionPipelineTest, MuteStopsTranslatedVoiceAtOnceAndUnmuteDoesNotReplayIt) {
    ScriptedEngine::Session talker;
    // Three seconds of voice arrive in one piece, far more than the test listens to. Sound is
    // therefore still queued when the mute comes, and the later silence can't be explained by the
    // voice having ended.
    talker.events.push_back({300ms, EngineEvent::Audio(speech(3.0, 0.2f))});
    auto engine = std::make_shared<ScriptedEngine>("roteiro", std::vector<ScriptedEngine::Open>{},
                                                   ScriptedEngine::Open::opening(talker));
    start(engine);
    ASSERT_NE(wait_for([](const DirectedEvent& e) {
                  auto* v = e.event.get_if<PipelineEvent::VoicePlaying>();
                  return v && v->playing;
              }),
              nullptr);
    collect_for(300ms);
    // Like set_translating(), set_muted() returns the previous state: false here, true when the
    // mute is lifted.
    EXPECT_FALSE(out().set_muted(true));
    EXPECT_TRUE(out().is_muted());
    ASSERT_NE(wait_text(Kind::Notice, "saída emudecida pelo atalho"), nullptr);
    ASSERT_NE(wait_for([](const DirectedEvent& e) {
                  auto* v = e.event.get_if<PipelineEvent::VoicePlaying>();
                  return v && !v->playing;
              }),
              nullptr);
    // Discards what was played before the mute, so the next reading holds only later sound.
    sim.take_output("cable_a_in");
    collect_for(200ms);
    const auto after_mute = sim.take_output("cable_a_in");
    // 960 samples are 20 ms at 48 kHz. The 0.05 threshold sits well below the voice, which was
    // made at level 0.2.
    EXPECT_LT(voiced_samples(after_mute, 0.05f), 960u);  // at most what the device already held
    EXPECT_TRUE(out().set_muted(false));
    ASSERT_NE(wait_text(Kind::Notice, "saída de volta"), nullptr);
    collect_for(500ms);
    // Only about a second of the 3 s of voice has passed, so muting has to throw the queue away.
    // If it merely lowered the volume, the rest would be heard here.
    EXPECT_EQ(voiced_samples(sim.take_output("cable_a_in"), 0.05f), 0u);
}

TEST_F(DirectionPipelineTest, LostMicrophoneIsReportedAndAudioResumes) {
    config.outbound.start_translating = false;
    // Shortens the reporting interval so a SampleLoss event fits in the 3 s wait.
    config.timing.sample_loss_interval = 500ms;
    start(echo());
    ASSERT_NE(wait_kind(Kind::SampleLoss, 3s), nullptr);
    sim.remove_device("mic");
    collect_for(300ms);
    // The device comes back under the same id, which is what lets the pipeline find it again and
    // the test feed it as before.
    sim.add_device(test::device("mic", "Microfone USB", audio::DeviceKind::Capture, true));
    ASSERT_NE(wait_text(Kind::Error, "o microfone caiu e foi reaberto (ou está sendo reaberto)", 3s),
              nullptr);
    collect_for(1500ms);
    // Emptied before feeding, so the samples counted next can only have passed through the
    // reopened microphone.
    sim.take_output("cable_a_in");
    sim.feed("mic", speech(0.5));
    collect_for(1000ms);
    EXPECT_GT(voiced_samples(sim.take_output("cable_a_in")), 10'000u);
    std::size_t drops = 0;
    for (const auto& e : seen) {
        auto* er = e.event.get_if<PipelineEvent::Error>();
        drops += er && er->text.starts_with("o microfone caiu") ? 1u : 0u;
    }
    // One loss must give one error, even if reopening took several tries while the device was
    // absent.
    EXPECT_EQ(drops, 1u);
}

TEST_F(DirectionPipelineTest, BothDirectionsRunAndStopClosesEveryStream) {
    config.inbound = inbound_config();
    config.outbound.start_translating = false;
    config.echo = EchoProtection::Gate;
    start(echo(), echo());
    ASSERT_NE(set->inbound(), nullptr);
    EXPECT_FALSE(set->inbound()->is_translating());  // follows the outbound switch
    // One capture and one playback stream for each of the two directions.
    EXPECT_EQ(sim.open_streams(), 4u);
    ASSERT_NE(wait_for([](const DirectedEvent& e) { return e.direction == Direction::Inbound; }), nullptr);
    // The other side speaks: it is heard on the headphones, and the microphone is gated meanwhile.
    sim.feed("cable_b_out", speech(1.0));
    sim.feed("mic", speech(1.0));
    collect_for(1500ms);
    EXPECT_GT(voiced_samples(sim.take_output("phones")), 30'000u);
    EXPECT_LT(voiced_samples(sim.take_output("cable_a_in")), 5'000u);
    stop_set();
    EXPECT_EQ(sim.open_streams(), 0u);
    // Every event sent before the stop still arrives, then the channel ends.
    while (auto e = set->events().try_receive()) {
    }
    // The channel counts as ended only after the queue has been emptied, so this check must follow
    // the loop that receives the remaining events.
    EXPECT_TRUE(set->events().ended());
}

// A canceller whose readiness the test sets; it leaves the capture as it is.
class ScriptedCanceller final : public EchoCanceller {
  public:
    explicit ScriptedCanceller(std::shared_ptr<std::atomic<bool>> ready) : ready_(std::move(ready)) {}
    Status process(std::span<float>, std::optional<std::chrono::microseconds>) override {
        // The fixed 25.04 appears as 25.0 in the notices, so the expected texts also cover the
        // rounding.
        return Status{ready_->load(), 25.04};
    }

  private:
    std::shared_ptr<std::atomic<bool>> ready_;
};

// While the canceller is ready the user talks over the other side; when it takes readiness back the gate
// silences the microphone again, each change said once.
TEST_F(DirectionPipelineTest, TheGateReturnsWhileTheCancellerIsNotReady) {
    config.inbound = inbound_config();
    config.inbound->start_translating = true;
    config.echo = EchoProtection::GateAndCanceller;
    auto ready = std::make_shared<std::atomic<bool>>(false);
    // The factory captures the shared flag, so the test keeps control of readiness after the
    // canceller itself belongs to the pipeline.
    extensions.make_echo_canceller = [ready](std::unique_ptr<audio::TapReader>) {
        return std::make_unique<ScriptedCanceller>(ready);
    };
    start(echo(), echo());
    ASSERT_NE(wait_for([](const DirectedEvent& e) { return e.direction == Direction::Inbound; }), nullptr);
    // The user starts once the other side is heard (the echo engine answers after half a second).
    auto user = std::vector<float>(38'400, 0.0f);
    const auto words = speech(1.0);
    user.insert(user.end(), words.begin(), words.end());
    // Plays one round of both sides talking and returns how much of the user's voice reached the
    // cable. The other side is heard from about 0.5 to 2.5 s, and the user's words, after 38'400
    // samples or 0.8 s of silence, run from 0.8 to 1.8 s, so they fall wholly inside it. Both
    // outputs are emptied, so each round starts fresh.
    const auto talk_over = [&] {
        sim.feed("cable_b_out", speech(2.0));
        sim.feed("mic", user);
        collect_for(3000ms);
        (void)sim.take_output("phones");
        return voiced_samples(sim.take_output("cable_a_in"));
    };
    // Counts by prefix over the whole test, so the numbers are running totals and not per round.
    const auto notices = [&](std::string_view start) {
        std::size_t n = 0;
        for (const auto& e : seen) {
            const auto* notice = e.event.get_if<PipelineEvent::Notice>();
            n += notice && notice->text.starts_with(start) ? 1u : 0u;
        }
        return n;
    };
    // The words hold 48'000 samples: under 10'000 means the gate was closed, over 40'000 that
    // nearly everything passed.
    EXPECT_LT(talk_over(), 10'000u);
    ready->store(true);
    EXPECT_GT(talk_over(), 40'000u);
    EXPECT_EQ(notices("cancelamento de eco pronto (ERLE 25.0 dB): fala dupla liberada"), 1u);
    ready->store(false);
    EXPECT_LT(talk_over(), 10'000u);
    EXPECT_EQ(notices("o eco da sala voltou a passar (ERLE 25.0 dB)"), 1u);
    ready->store(true);
    EXPECT_GT(talk_over(), 40'000u);
    // This shorter prefix also matches the notice of the first change to ready, so two is the
    // total for both.
    EXPECT_EQ(notices("cancelamento de eco pronto (ERLE 25.0 dB)"), 2u);
}

struct ConflictCase {
    const char* name;
    // Device names as written in the config. An empty in_capture means the case has no inbound
    // direction.
    std::string out_capture, out_playback, in_capture, in_playback;
    bool listen_only;
    // The full text shown to the user, compared exactly.
    std::string error;
};

class StartConflictTest : public test::PipelineFixture, public testing::WithParamInterface<ConflictCase> {};

// A refused routing must return an error and leave no stream open, so a conflict can't hold on to
// devices.
TEST_P(StartConflictTest, RefusesToStart) {
    const auto& c = GetParam();
    config.outbound.capture_device = c.out_capture;
    config.outbound.playback_device = c.out_playback;
    if (!c.in_capture.empty()) {
        config.inbound = inbound_config();
        config.inbound->capture_device = c.in_capture;
        config.inbound->playback_device = c.in_playback;
    }
    config.mode = c.listen_only ? DirectionMode::ListenOnly : DirectionMode::Conversation;
    auto started = try_start(echo());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(), c.error);
    EXPECT_EQ(sim.open_streams(), 0u);
}

// The config gives short names while the messages show full ones, "Microfone" against "Microfone
// USB", so devices are compared after lookup. The two cable cases differ in who captures: the
// inbound direction, or the outbound one looping into itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartConflictTest,
    testing::Values(
        ConflictCase{"ListenOnlyWithoutInbound", "Microfone", "CABLE-A Input", "", "", true,
                     "roteamento inválido: \"só ouvir\" precisa da entrada (a voz do outro lado)"},
        ConflictCase{
            "SameMicrophone", "Microfone", "CABLE-A Input", "Microfone", "Fones", false,
            "roteamento inválido: a saída e a entrada capturam o mesmo dispositivo \"Microfone USB\""},
        ConflictCase{
            "SamePlayback", "Microfone", "Fones", "CABLE-B Output", "Fones", false,
            "roteamento inválido: a saída e a entrada tocam no mesmo dispositivo \"Fones de ouvido\""},
        ConflictCase{
            "OutboundIntoInboundCable", "Microfone", "CABLE-A Input", "CABLE-A Output", "Fones", false,
            "roteamento inválido: a saída toca em \"CABLE-A Input (Virtual Cable)\" e a entrada captura "
            "\"CABLE-A Output (Virtual Cable)\", que é o outro lado do mesmo cabo: o áudio voltaria para o "
            "VESK"},
        ConflictCase{
            "DirectionIntoItsOwnCable", "CABLE-A Output", "CABLE-A Input", "", "", false,
            "roteamento inválido: a saída toca em \"CABLE-A Input (Virtual Cable)\" e a saída captura "
            "\"CABLE-A Output (Virtual Cable)\", que é o outro lado do mesmo cabo: o áudio voltaria para o "
            "VESK"},
        ConflictCase{
            "UnknownDevice", "Nenhum", "CABLE-A Input", "", "", false,
            "áudio: " + audio::AudioError::not_found(audio::DeviceKind::Capture, "Nenhum").display_text()}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(DirectionPipelineTest, ListenOnlyBuildsOnlyTheInbound) {
    config.inbound = inbound_config();
    config.mode = DirectionMode::ListenOnly;
    config.echo = EchoProtection::Gate;
    // The single engine given here serves the inbound direction, since the outbound one is not
    // built at all.
    start(echo());
    EXPECT_EQ(set->outbound(), nullptr);
    ASSERT_NE(set->inbound(), nullptr);
    EXPECT_EQ(sim.open_streams(), 2u);
}

}  // namespace
}  // namespace vesk::pipeline
