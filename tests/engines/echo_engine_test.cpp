#include "engines/echo_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engines/runtime.h"

namespace vesk::engines {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Timed {
    EngineEvent event;
    Clock::duration at;  // since the chunk was sent
};

// A 20 ms chunk comes back unchanged about half a second later, after the greeting, and the session
// closes once the input ends.
TEST(EchoEngineTest, EchoesChunkAfterDelayThenCloses) {
    Runtime runtime(2);
    auto engine = std::make_shared<EchoEngine>();
    AudioChunk chunk(960);
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        chunk[i] = 0.5f * static_cast<float>(
                              std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48000.0));
    }

    // The lambda must outlive its coroutine: its captures live in the lambda object.
    auto body = [&]() -> asio::awaitable<std::vector<Timed>> {
        auto opened = co_await engine->open("en-US");
        EXPECT_TRUE(opened.has_value());
        std::vector<Timed> seen;
        if (!opened) {
            co_return seen;
        }
        auto session = std::move(*opened);
        const auto sent_at = Clock::now();
        EXPECT_EQ(session.audio.try_send(AudioChunk(chunk)), SendResult::Sent);
        session.audio.reset();  // the input ends right after the only chunk
        while (auto event = co_await session.events.receive()) {
            seen.push_back({std::move(*event), Clock::now() - sent_at});
        }
        // The end keeps being reported.
        EXPECT_FALSE(co_await session.events.receive());
        co_return seen;
    };
    const auto seen = runtime.start(body()).get();

    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].event, EngineEvent(EngineEvent::Notice{"eco para en-US"}));
    const auto* audio = seen[1].event.get_if<EngineEvent::Audio>();
    ASSERT_NE(audio, nullptr) << describe(seen[1].event);
    EXPECT_EQ(audio->samples, chunk);
    EXPECT_GE(seen[1].at, milliseconds(500));
    EXPECT_LT(seen[1].at, milliseconds(800));
    EXPECT_EQ(seen[2].event.kind(), EngineEvent::Kind::Closed);
    EXPECT_GE(seen[2].at, milliseconds(510));
}

// Each chunk waits the delay from its own arrival, not behind the one before, and they stay in order.
TEST(EchoEngineTest, EachChunkIsDelayedFromItsOwnArrival) {
    Runtime runtime(2);
    EchoEngine engine(milliseconds(300));
    auto body = [&]() -> asio::awaitable<std::vector<Timed>> {
        auto opened = co_await engine.open("pt-BR");
        std::vector<Timed> seen;
        if (!opened) {
            co_return seen;
        }
        auto session = std::move(*opened);
        const auto start = Clock::now();
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (int i = 0; i < 3; ++i) {
            timer.expires_at(start + milliseconds(100 * i));
            co_await timer.async_wait(asio::use_awaitable);
            EXPECT_EQ(session.audio.try_send(AudioChunk(480, static_cast<float>(i))), SendResult::Sent);
        }
        session.audio.reset();
        while (auto event = co_await session.events.receive()) {
            seen.push_back({std::move(*event), Clock::now() - start});
        }
        co_return seen;
    };
    const auto seen = runtime.start(body()).get();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].event, EngineEvent(EngineEvent::Notice("eco para pt-BR")));
    for (int i = 0; i < 3; ++i) {
        const auto& got = seen[static_cast<std::size_t>(i) + 1];
        const auto* audio = got.event.get_if<EngineEvent::Audio>();
        ASSERT_NE(audio, nullptr) << describe(got.event);
        EXPECT_EQ(audio->samples, AudioChunk(480, static_cast<float>(i)));
        EXPECT_GE(got.at, milliseconds(300 + 100 * i));
        EXPECT_LT(got.at, milliseconds(300 + 100 * i + 250));
    }
    EXPECT_EQ(seen[4].event.kind(), EngineEvent::Kind::Closed);
}

// A caller that drops its events end while an echo is pending: the pending echo finds its queue gone, the
// session ends and lets go of its input, so the caller's next chunks are refused instead of piling up (the
// sanitizer build also catches any use of the freed queues).
TEST(EchoEngineTest, DroppingTheEventsEndEndsTheSession) {
    Runtime runtime(2);
    EchoEngine engine(milliseconds(50));
    auto body = [&]() -> asio::awaitable<bool> {
        auto opened = co_await engine.open("en-US");
        if (!opened) {
            co_return false;
        }
        auto audio = std::move(opened->audio);
        { auto events = std::move(opened->events); }
        const auto start = Clock::now();
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (Clock::now() - start < milliseconds(2000)) {
            if (audio.try_send(AudioChunk(960, 0.1f)) == SendResult::Closed) {
                co_return true;
            }
            timer.expires_after(milliseconds(10));
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_return false;
    };
    EXPECT_TRUE(runtime.start(body()).get()) << "the session kept taking audio with nobody reading it";
}

}  // namespace
}  // namespace vesk::engines
