#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "pipeline/phrases/quick_phrases.h"
#include "pipeline/pipeline_fixture.h"
#include "support/scripted_engine.h"

namespace vesk::pipeline {
namespace {

using namespace std::chrono_literals;
using engines::EngineEvent;
using Kind = PipelineEvent::Kind;
using test::speech;
using test::voiced_samples;
using vesk::test::ScriptedEngine;

class QuickPhrasePipelineTest : public test::PipelineFixture, public testing::WithParamInterface<bool> {};

std::vector<float> loud_tone(double seconds) {
    std::vector<float> out(static_cast<std::size_t>(seconds * 48'000));
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<float>(
            0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 48'000.0));
    }
    return out;
}

std::size_t loud_samples(const std::vector<float>& out) {
    return voiced_samples(out, 0.3f);
}

// The user says something short; the engine's transcript is "Yes." and its voice follows later. With a
// bank, the ready clip (a loud tone) is heard and the engine's quieter voice is not; without, only the
// engine's voice.
TEST_P(QuickPhrasePipelineTest, ShortReplyPlaysTheClipAndSwallowsTheEngineVoice) {
    const bool with_bank = GetParam();
    ScriptedEngine::Session session;
    session.events.push_back({1200ms, EngineEvent::TranslatedText("Yes.")});
    session.events.push_back({2000ms, EngineEvent::Audio(speech(1.0, 0.05f))});
    auto engine = std::make_shared<ScriptedEngine>("roteiro", std::vector<ScriptedEngine::Open>{},
                                                   ScriptedEngine::Open::opening(session));
    start(engine);
    ASSERT_NE(wait_kind(Kind::EngineReady), nullptr);
    if (with_bank) {
        auto bank = std::make_shared<PhraseBank>();
        bank->insert("yes", loud_tone(0.3));
        install_phrase_bank(out(), bank);
    }
    sim.take_output("cable_a_in");
    sim.feed("mic", speech(0.6));
    ASSERT_NE(wait_kind(Kind::SpeechEnded, 5s), nullptr);
    ASSERT_NE(wait_kind(Kind::TranslatedText, 5s), nullptr);
    collect_for(2500ms);
    const auto played = sim.take_output("cable_a_in");
    const std::size_t voiced = voiced_samples(played);
    if (with_bank) {
        ASSERT_NE(wait_text(Kind::Notice, "frase curta: tocou a resposta pronta", 0ms), nullptr);
        EXPECT_GT(loud_samples(played), 3'000u);
        // The clip alone (0.3 s); the engine's second of voice would add more than 40 000 samples.
        EXPECT_LT(voiced, 16'000u);
        EXPECT_EQ(count(Kind::FirstAudioLatency), 1u);
    } else {
        EXPECT_EQ(wait_text(Kind::Notice, "frase curta", 0ms), nullptr);
        EXPECT_EQ(loud_samples(played), 0u);
        EXPECT_GT(voiced, 30'000u);
    }
}

INSTANTIATE_TEST_SUITE_P(Bank, QuickPhrasePipelineTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param_info) {
                             return param_info.param ? std::string("Installed") : std::string("Absent");
                         });

}  // namespace
}  // namespace vesk::pipeline
