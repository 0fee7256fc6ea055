#include "engines/echo_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>

#include "engines/runtime.h"

namespace vesk::engines {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Timed {
    EngineEvent event;
    Clock::duration at;  // since the chunk was sent
};

TEST(EchoEngineTest, NameIsEcho) {
    EXPECT_EQ(EchoEngine().name(), "echo");
}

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

}  // namespace
}  // namespace vesk::engines
