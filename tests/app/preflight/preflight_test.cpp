/*
 * Runs the short translation test from microphone to headphones with simulated devices and an
 * engine that follows a script. The fixture adds one device of each kind and setup() joins them
 * with the engine, the runtime and short waiting times; a test then changes what it needs and
 * calls run_translation_test directly or through a TranslationTestJob. The simulation runs in real
 * time, so these tests take seconds and compare delays with wide bounds. Many end by checking that
 * no audio stream stayed open, after failures too.
 */
#include "app/preflight/preflight.h"

#include <gtest/gtest.h>

#include "audio/sim/sim_backend.h"
#include "support/scripted_engine.h"

namespace vesk::app {
namespace {

using namespace std::chrono_literals;
using engines::EngineError;
using engines::EngineEvent;
using vesk::test::ScriptedEngine;

audio::DeviceInfo device(std::string id, std::string name, audio::DeviceKind kind) {
    audio::DeviceInfo d;
    d.id = std::move(id);
    d.name = std::move(name);
    d.sample_rate_hz = 48'000;
    d.channels = 2;
    d.kind = kind;
    d.is_default = true;
    return d;
}

// `seconds` of a 300 Hz tone, loud enough for the speech detector.
std::vector<float> speech(double seconds) {
    std::vector<float> out(static_cast<std::size_t>(seconds * 48'000));
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The peak is 0.07, well over the 0.01 that voiced() asks for.
        out[i] = static_cast<float>(
            0.07 * std::sin(2.0 * 3.141592653589793 * 300.0 * static_cast<double>(i) / 48'000.0));
    }
    return out;
}

// Counts samples above a small threshold. For a tone with a 0.07 peak that is about nine in ten,
// as only those near the zero crossings fall below: 0.8 s at 48 kHz is 38 400 samples, of which
// about 35 000 count.
std::size_t voiced(const std::vector<float>& samples) {
    return static_cast<std::size_t>(
        std::count_if(samples.begin(), samples.end(), [](float s) { return std::fabs(s) > 0.01f; }));
}

std::shared_ptr<ScriptedEngine> engine_with(ScriptedEngine::Session session,
                                            std::chrono::milliseconds delay = 0ms) {
    // The delay is how long the engine takes to open; a delay longer than ready_wait produces the
    // timeout.
    return std::make_shared<ScriptedEngine>("roteiro", std::vector<ScriptedEngine::Open>{},
                                            ScriptedEngine::Open::opening(std::move(session), delay));
}

class PreflightTest : public testing::Test {
  protected:
    void SetUp() override {
        sim.add_device(device("mic", "Microfone USB", audio::DeviceKind::Capture));
        sim.add_device(device("phones", "Fones de ouvido", audio::DeviceKind::Playback));
        // The devices are added first, so they exist before simulated time begins to run.
        sim.run_realtime();
    }
    void TearDown() override { sim.stop_realtime(); }

    // The result points to the fixture's backend and runtime, so it must not be used after the
    // fixture is gone.
    TranslationTestSetup setup(engines::EnginePtr engine) {
        TranslationTestSetup s;
        s.backend = &sim;
        s.engine = std::move(engine);
        s.runtime = &runtime;
        s.direction.capture_device = "mic";
        s.direction.playback_device = "phones";
        s.direction.language = "en-US";
        s.direction.neural_detector = false;
        s.timing.ready_wait = 3s;
        // Has to be longer than the last scripted event, which comes at 2 s; a shorter time would
        // cut off the end of the translation.
        s.timing.collect = 2500ms;
        s.timing.cue_off_wait = 100ms;
        return s;
    }

    audio::sim::SimBackend sim;
    engines::Runtime runtime{2};
};

TEST_F(PreflightTest, GathersWhatWasHeardAndTranslatedAndTheFirstDelay) {
    ScriptedEngine::Session session;
    session.events.push_back({300ms, EngineEvent::SourceText("bom ")});
    // Pieces are joined and their white space is tidied: "bom " and " dia\n" become "bom dia".
    session.events.push_back({400ms, EngineEvent::SourceText(" dia\n")});
    session.events.push_back({700ms, EngineEvent::TranslatedText("good")});
    session.events.push_back({800ms, EngineEvent::TranslatedText("  morning ")});
    // The delay is taken from this first piece of voice. Its 1200 ms lies inside the bounds
    // checked below, while the translated text at 700 ms and the second piece of voice at 2000 ms
    // do not.
    session.events.push_back({1200ms, EngineEvent::Audio(speech(0.5))});
    session.events.push_back({2000ms, EngineEvent::Audio(speech(0.3))});
    auto engine = engine_with(session);
    sim.feed("mic", speech(0.8));
    const auto result = run_translation_test(setup(engine));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->heard, "bom dia");
    EXPECT_EQ(result->translated, "good morning");
    ASSERT_TRUE(result->latency.has_value());
    EXPECT_GT(*result->latency, 1000ms);
    EXPECT_LT(*result->latency, 2000ms);
    EXPECT_EQ(engine->languages(), std::vector<std::string>{"en-US"});
    // Both beeps and the translated voice were on the headphones; nothing of the test is left open.
    EXPECT_GT(voiced(sim.take_output("phones")), 30'000u);
    EXPECT_EQ(sim.open_streams(), 0u);
}

TEST_F(PreflightTest, RecognisedButNeverTranslated) {
    ScriptedEngine::Session session;
    // The scripted text arrives although nothing is fed to the microphone.
    session.events.push_back({200ms, EngineEvent::SourceText("alguém aí")});
    const auto result = run_translation_test(setup(engine_with(session)));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->heard, "alguém aí");
    EXPECT_EQ(result->translated, "");
    // Without translated audio there is no delay at all, instead of a zero, and the text below
    // says so in words. The missing translation is shown as a dash.
    EXPECT_FALSE(result->latency.has_value());
    EXPECT_EQ(
        translation_test_text(*result, "en-US"),
        "Atraso até ouvir a tradução: sem tradução no tempo do teste\n\nO motor entendeu:\n“alguém aí”\n\n"
        "Tradução (en-US):\n—");
}

TEST_F(PreflightTest, SilenceGivesTheNoSpeechText) {
    const auto result = run_translation_test(setup(engine_with(ScriptedEngine::Session{})));
    // Silence is a finished test and not an error; the advice about the microphone comes from
    // translation_test_text.
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(translation_test_text(*result, "en-US"),
              "Não chegou nenhuma fala ao motor. Confira o microfone e fale mais perto dele.");
    // Only the two beeps were played.
    const auto played = sim.take_output("phones");
    EXPECT_GT(voiced(played), 1'000u);
    // The upper bound is one second of samples, enough for the beeps.
    EXPECT_LT(voiced(played), 48'000u);
}

TEST_F(PreflightTest, EngineThatRefusesTheKeyEndsTheTest) {
    // The first 100 attempts to open are refused, so trying again would not get past the refusal.
    auto engine = ScriptedEngine::failing_first("roteiro", 100, EngineError::rejected("401 chave inválida"));
    const auto result = run_translation_test(setup(engine));
    ASSERT_FALSE(result.has_value());
    // The engine's own reason must reach the user, not the general message about time running out.
    EXPECT_TRUE(result.error().starts_with("o motor não abriu: motor: ")) << result.error();
    EXPECT_NE(result.error().find("401 chave inválida"), std::string::npos) << result.error();
    EXPECT_EQ(sim.open_streams(), 0u);
}

TEST_F(PreflightTest, EngineThatNeverOpensTimesOut) {
    auto s = setup(engine_with(ScriptedEngine::Session{}, 10s));
    s.timing.ready_wait = 300ms;
    const auto result = run_translation_test(s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "o motor não abriu a tempo (confira a internet e a chave)");
    EXPECT_EQ(sim.open_streams(), 0u);
}

TEST_F(PreflightTest, DirectionThatCannotStartIsTheError) {
    auto s = setup(engine_with(ScriptedEngine::Session{}));
    // No simulated device has this name, so the direction fails to start. The microphone must not
    // stay open because of it.
    s.direction.playback_device = "Caixa que não existe";
    const auto result = run_translation_test(s);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("áudio: ")) << result.error();
    EXPECT_EQ(sim.open_streams(), 0u);
}

TEST_F(PreflightTest, JobPostsItsOutcomeOnce) {
    std::mutex mutex;
    std::vector<AppEvent> posted;
    auto s = setup(engine_with(ScriptedEngine::Session{}, 10s));
    s.timing.ready_wait = 200ms;
    {
        // The callback uses the mutex and the list declared above, so the job lives in an inner
        // scope and is gone before them. The lock is needed because the job may post from another
        // thread.
        TranslationTestJob job(s, [&](AppEvent e) {
            const std::lock_guard lock(mutex);
            posted.push_back(std::move(e));
        });
        // Waits at most about 4 s, 200 rounds of 20 ms, and stops as soon as something is posted.
        for (int i = 0; i < 200; ++i) {
            {
                const std::lock_guard lock(mutex);
                if (!posted.empty()) {
                    break;
                }
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    // Counted after the job is destroyed, so a second event posted while it was closing would be
    // seen as well.
    ASSERT_EQ(posted.size(), 1u);
    const auto& done = std::get<TestDone>(posted[0]);
    ASSERT_FALSE(done.outcome.has_value());
    EXPECT_EQ(done.outcome.error(), "o motor não abriu a tempo (confira a internet e a chave)");
}

TEST_F(PreflightTest, LeavingTheRunEndsATestEarlyWithoutAResult) {
    std::atomic<int> posted{0};
    const auto started = std::chrono::steady_clock::now();
    {
        auto s = setup(engine_with(ScriptedEngine::Session{}));
        // Far longer than the pause below, so the test is still collecting when the job is
        // destroyed.
        s.timing.collect = 30s;
        TranslationTestJob job(s, [&](AppEvent) { ++posted; });
        std::this_thread::sleep_for(500ms);
    }
    // The limit of 5 s is well under the 30 s of collecting, so it can be met only if destroying
    // the job cuts the wait short.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // A test that was cut short posts nothing, not even an error.
    EXPECT_EQ(posted.load(), 0);
    EXPECT_EQ(sim.open_streams(), 0u);
}

}  // namespace
}  // namespace vesk::app
