#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "engines/gemini/gemini_engine.h"
#include "engines/gemini/gemini_messages.h"
#include "engines/gemini/gemini_ws_connector.h"
#include "engines/pcm.h"
#include "engines/resampler.h"
#include "engines/runtime.h"
#include "support/fake_gemini_server.h"

namespace vesk::engines {
namespace {

using namespace std::chrono_literals;
using test::FakeGeminiServer;

constexpr const char* kKey = "AIzaSy-RECOGNISABLE-TEST-KEY";

AudioChunk numbered_chunk(std::size_t n) {
    AudioChunk chunk(960);
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        chunk[i] = 0.3f * static_cast<float>(std::sin(0.01 * static_cast<double>(n * 960 + i)));
    }
    return chunk;
}

std::string payload(const std::string& message) {
    return nlohmann::json::parse(message).at("realtimeInput").at("audio").at("data").get<std::string>();
}

class GeminiWsTest : public ::testing::Test {
  protected:
    std::shared_ptr<GeminiEngine> engine(const FakeGeminiServer& server) {
        GeminiSettings settings;
        settings.api_key = kKey;
        settings.url = gemini_url_for_base(server.base()).value();
        settings.connect_timeout = 500ms;
        settings.end_grace = 300ms;
        return std::make_shared<GeminiEngine>(settings, std::make_shared<GeminiWsConnector>());
    }
    OpenResult open(const FakeGeminiServer& server) {
        return runtime_.start(engine(server)->open("en-US")).get();
    }

    Runtime runtime_{2};
};

TEST_F(GeminiWsTest, KeyTravelsInTheHeaderAndRepliesBecomeEvents) {
    FakeGeminiServer server({});
    auto opened = open(server);
    ASSERT_TRUE(opened) << opened.error().display();
    auto session = std::move(*opened);
    ASSERT_EQ(session.audio.try_send(numbered_chunk(0)), SendResult::Sent);
    std::vector<EngineEvent::Kind> kinds;
    for (int i = 0; i < 4; ++i) {
        auto event = session.events.receive_blocking();
        ASSERT_TRUE(event);
        kinds.push_back(event->kind());
    }
    using K = EngineEvent::Kind;
    EXPECT_EQ(kinds, (std::vector<K>{K::Usage, K::Audio, K::TranslatedText, K::SourceText}));
    const auto requests = server.ws().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers.at("x-goog-api-key"), kKey);
    EXPECT_EQ(requests[0].target.find(kKey), std::string::npos);
    session.audio.reset();
    std::optional<EngineEvent> last;
    while (auto event = session.events.receive_blocking()) {
        last = std::move(event);
    }
    EXPECT_EQ(last, EngineEvent(EngineEvent::Closed()));
}

TEST_F(GeminiWsTest, GoAwayResumesWithTheStoredHandleAndKeepsEveryFrameInOrder) {
    FakeGeminiServer::Script script;
    script.go_away_after_audio = 5;
    script.answer_audio = false;
    FakeGeminiServer server(script);
    auto opened = open(server);
    ASSERT_TRUE(opened) << opened.error().display();
    auto session = std::move(*opened);

    auto resampler = Resampler::create(48'000, 16'000).value();
    std::vector<std::string> expected;
    for (std::size_t n = 0; n < 40; ++n) {
        const auto chunk = numbered_chunk(n);
        expected.push_back(payload(gemini_audio_message(float_to_pcm16(resampler.process(chunk)))));
        ASSERT_EQ(session.audio.try_send(AudioChunk(chunk)), SendResult::Sent);
        std::this_thread::sleep_for(5ms);
    }
    const bool all_arrived = server.wait_for_audio(40, 2000);
    if (!all_arrived) {
        session.audio.reset();
        while (auto event = session.events.receive_blocking()) {
            ADD_FAILURE() << describe(*event);
        }
    }
    {
        const auto got = server.audio();
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (i >= got.size() || got[i] != expected[i]) {
                ADD_FAILURE() << "first difference at frame " << i;
                break;
            }
        }
    }
    ASSERT_TRUE(all_arrived) << server.audio().size() << " handles " << server.setup_handles().size();
    EXPECT_EQ(server.audio(), expected);
    EXPECT_EQ(server.setup_handles(), (std::vector<std::optional<std::string>>{std::nullopt, "handle-0"}));
    EXPECT_FALSE(server.bad_resumption());

    session.audio.reset();
    std::vector<EngineEvent> events;
    while (auto event = session.events.receive_blocking()) {
        events.push_back(std::move(*event));
    }
    EXPECT_EQ(events,
              (std::vector<EngineEvent>{EngineEvent::Notice("conexão renovada pelo goAway (sessão retomada)"),
                                        EngineEvent::Closed()}));
}

TEST_F(GeminiWsTest, RefusedAndStalledSetups) {
    FakeGeminiServer::Script refuse;
    refuse.refuse_setup = true;
    FakeGeminiServer refusing(refuse);
    auto refused = open(refusing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              EngineError::rejected(R"({"code":400,"message":"setup refused","status":"INVALID_ARGUMENT"})"));

    FakeGeminiServer::Script stall;
    stall.stall_setup = true;
    FakeGeminiServer stalling(stall);
    auto stalled = open(stalling);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error(), EngineError::timed_out());
}

}  // namespace
}  // namespace vesk::engines
