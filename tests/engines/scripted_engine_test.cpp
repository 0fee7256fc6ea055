/*
 * Exercises the scripted engine that stands in for a real one: how its opens fail, take time or
 * are abandoned, and how its sessions echo, follow a schedule and end. Each test builds an engine
 * from a script, drives it in a coroutine on the fixture's runtime, and blocks until that
 * coroutine finishes. Only then does it compare the collected events and the engine's counters
 * with the script.
 */
#include "support/scripted_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engines/runtime.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;
using engines::AudioChunk;
using engines::EngineError;
using engines::EngineEvent;
using engines::SendResult;
using Clock = std::chrono::steady_clock;

class ScriptedEngineTest : public ::testing::Test {
  protected:
    template <class Body>
    auto run(Body body) {
        // The coroutine reaches its captures through the lambda object, so `body` has to outlive
        // it. Blocking in get() keeps this parameter, and the caller's locals captured by
        // reference, alive until the coroutine has finished.
        return runtime_.start(body()).get();
    }

    // Opens, optionally sends chunks and drops the input, and collects every event until the queue ends.
    std::vector<EngineEvent> session_events(const ScriptedEngine& engine, std::size_t chunks,
                                            bool end_input) {
        auto body = [&]() -> boost::asio::awaitable<std::vector<EngineEvent>> {
            std::vector<EngineEvent> seen;
            auto opened = co_await engine.open("en-US");
            EXPECT_TRUE(opened.has_value());
            // EXPECT_TRUE records a failure but carries on, and ASSERT_TRUE contains a plain
            // return, which a coroutine may not have. This check is what keeps a failed open from
            // being dereferenced below.
            if (!opened) {
                co_return seen;
            }
            for (std::size_t i = 0; i < chunks; ++i) {
                EXPECT_EQ(opened->audio.try_send(AudioChunk(960, 0.25f)), SendResult::Sent);
            }
            if (end_input) {
                opened->audio.reset();
            }
            // The loop stops only when receive() yields nothing. With end_input false the audio
            // sender is still held here, so the script needs an ending of its own; a session that
            // waits for its input to end would leave this waiting.
            while (auto event = co_await opened->events.receive()) {
                seen.push_back(std::move(*event));
            }
            co_return seen;
        };
        return run(body);
    }

    engines::Runtime runtime_{2};
};

TEST_F(ScriptedEngineTest, FailsTheScriptedNumberOfTimesThenOpens) {
    auto log = std::make_shared<OpenLog>();
    auto engine = ScriptedEngine::failing_first("gemini", 2, EngineError::rejected("429"), log);
    auto body = [&]() -> boost::asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> outcomes;
        // Three opens against two scripted failures: attempts 0 and 1 are refused and attempt 2
        // opens. That gives 3 started, 2 failed and 1 session, while the log and the languages
        // record all three attempts, refused ones included.
        for (int i = 0; i < 3; ++i) {
            auto opened = co_await engine->open("pt-BR");
            outcomes.push_back(opened ? "open" : opened.error().display());
        }
        co_return outcomes;
    };
    EXPECT_EQ(run(body), (std::vector<std::string>{"o motor recusou a sessão: 429",
                                                   "o motor recusou a sessão: 429", "open"}));
    EXPECT_EQ(engine->opens_started(), 3u);
    EXPECT_EQ(engine->opens_failed(), 2u);
    EXPECT_EQ(engine->sessions_opened(), 1u);
    EXPECT_EQ(log->names(), (std::vector<std::string>{"gemini", "gemini", "gemini"}));
    EXPECT_EQ(engine->languages(), (std::vector<std::string>{"pt-BR", "pt-BR", "pt-BR"}));
}

TEST_F(ScriptedEngineTest, OpenTakesItsScriptedTime) {
    ScriptedEngine engine("openai", {ScriptedEngine::Open::opening(ScriptedEngine::Session{}, 150ms)});
    auto body = [&]() -> boost::asio::awaitable<Clock::duration> {
        const auto start = Clock::now();
        auto opened = co_await engine.open("en-US");
        EXPECT_TRUE(opened.has_value());
        co_return Clock::now() - start;
    };
    // Only the lower bound is checked, since a busy machine can make the open take longer than 150
    // ms but must not make it shorter.
    EXPECT_GE(run(body), 150ms);
}

TEST_F(ScriptedEngineTest, DefaultSessionClosesWhenInputEndsAndCountsChunks) {
    ScriptedEngine engine("echo");
    const auto seen = session_events(engine, 3, true);
    // The default session neither echoes nor adds text, so Closed is the only event. The chunks
    // still count: 3 chunks of 960 samples make 2880.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind(), EngineEvent::Kind::Closed);
    EXPECT_EQ(engine.chunks_received(), 3u);
    EXPECT_EQ(engine.samples_received(), 3u * 960u);
}

TEST_F(ScriptedEngineTest, EchoesInputAndDeliversScheduleInOrder) {
    ScriptedEngine::Session session;
    session.echo_input = true;
    session.events = {{0ms, EngineEvent::SourceText("olá")}, {30ms, EngineEvent::TranslatedText("hello")}};
    session.ending = ScriptedEngine::Session::Ending::AfterEvents;
    // With no individually scripted opens, the third argument decides how the open goes.
    ScriptedEngine engine("openai", {}, ScriptedEngine::Open::opening(session));
    // The input stays open because this session ends after its last scheduled event, not when its
    // audio stops.
    const auto seen = session_events(engine, 2, false);
    std::vector<std::string> described;
    for (const auto& e : seen) {
        described.push_back(engines::describe(e));
    }
    // The echoes may interleave with the first scheduled text, but both come before the later text.
    ASSERT_EQ(seen.size(), 5u) << ::testing::PrintToString(described);
    EXPECT_EQ(seen[3], EngineEvent(EngineEvent::TranslatedText("hello")));
    EXPECT_EQ(seen[4].kind(), EngineEvent::Kind::Closed);
    EXPECT_EQ(std::count(described.begin(), described.end(), "Audio(960 samples)"), 2);
}

TEST_F(ScriptedEngineTest, SessionEndingWithErrorClosesItsInput) {
    ScriptedEngine engine("gemini", {},
                          ScriptedEngine::Open::opening(ScriptedEngine::Session::failing_after(
                              {{10ms, EngineEvent::TranslatedText("a")}}, "conexão perdida")));
    auto body = [&]() -> boost::asio::awaitable<std::pair<std::vector<EngineEvent>, SendResult>> {
        std::vector<EngineEvent> seen;
        auto opened = co_await engine.open("en-US");
        while (auto event = co_await opened->events.receive()) {
            seen.push_back(std::move(*event));
        }
        // The session task is gone: its input refuses more audio once the runtime has run the stop.
        SendResult result = SendResult::Sent;
        // Polls up to 200 times, 5 ms apart, so it gives up after about a second. Any result other
        // than Closed means another try; if Closed never comes, the last result fails the
        // expectation below.
        for (int i = 0; i < 200 && result != SendResult::Closed; ++i) {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 5ms);
            co_await timer.async_wait(boost::asio::use_awaitable);
            result = opened->audio.try_send(AudioChunk(1));
        }
        co_return std::pair{seen, result};
    };
    const auto [seen, result] = run(body);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], EngineEvent(EngineEvent::Error("conexão perdida")));
    EXPECT_EQ(result, SendResult::Closed);
    EXPECT_EQ(engine.sessions_ended(), 1u);
}

TEST_F(ScriptedEngineTest, AbandonedOpenIsCounted) {
    ScriptedEngine engine("openai", {ScriptedEngine::Open::opening(ScriptedEngine::Session{}, 3000ms)});
    auto body = [&]() -> boost::asio::awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        boost::asio::steady_timer deadline(co_await boost::asio::this_coro::executor, 20ms);
        // The || operator finishes with whichever side completes first and cancels the other. The
        // 20 ms timer beats the 3000 ms open, so the variant holds index 1, and the cancelled open
        // must count as abandoned and not as an opened session.
        auto winner = co_await (engine.open("en-US") || deadline.async_wait(boost::asio::use_awaitable));
        EXPECT_EQ(winner.index(), 1u);
    };
    run(body);
    EXPECT_EQ(engine.opens_abandoned(), 1u);
    EXPECT_EQ(engine.sessions_opened(), 0u);
}

}  // namespace
}  // namespace vesk::test
