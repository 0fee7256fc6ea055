/*
 * Runs whole sessions through GeminiEngine and the runtime, with in-memory connections in place of
 * the network. A test opens a session, pushes chunks into its audio queue and reads its events,
 * while playing the service through a FakeLink. That link is shared between the test and the port
 * the session writes to, so both sides meet under its mutex. The connector lets the first attempt
 * through at once and holds later ones until let_through(), which fixes when a switch-over
 * completes. Because work runs on other threads, tests poll with eventually() or block on an event
 * before relying on a step.
 */
#include "engines/gemini/gemini_session_task.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "common/base64.h"
#include "engines/gemini/gemini_engine.h"
#include "engines/gemini/gemini_messages.h"
#include "engines/pcm.h"
#include "engines/resampler.h"
#include "engines/runtime.h"
#include "support/poll.h"

namespace vesk::engines {
namespace {

using test::eventually;

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kKey = "AIzaSy-RECOGNISABLE-TEST-KEY";

// One in-memory connection, seen from the service's side: what the session sent, and a way to answer.
struct FakeLink {
    mutable std::mutex mutex;
    std::vector<std::string> frames;  // guarded by mutex
    bool released = false;            // guarded by mutex; the session dropped the writer
    Sender<GeminiInbound> inbound;    // guarded by mutex
    std::uint64_t generation = 0;     // guarded by mutex

    // The caller gives only the JSON; push() adds the generation, so a test need not know which
    // number the session assigned.
    void deliver(const std::string& message) {
        GeminiInbound item;
        item.message = json::parse(message);
        push(std::move(item));
    }
    // The reason goes in first and the sender is dropped after it, so the reason is the last item
    // this link delivers. The lock is taken only after push() returns, since push() locks the same
    // non-recursive mutex.
    void close(std::string reason) {
        GeminiInbound item;
        item.close_reason = std::move(reason);
        push(std::move(item));
        std::lock_guard lock(mutex);
        inbound.reset();
    }
    void push(GeminiInbound item) {
        std::lock_guard lock(mutex);
        item.generation = generation;
        // A failed ASSERT leaves push() only; the calling test records the failure and runs on.
        ASSERT_EQ(inbound.try_send(std::move(item)), SendResult::Sent);
    }
    // Audio frames in the order they were queued. The search includes the quotes, so a longer
    // member name that merely begins with audio does not match.
    std::vector<std::string> audio() const {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& f : frames) {
            if (f.find("\"audio\"") != std::string::npos) {
                out.push_back(f);
            }
        }
        return out;
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex);
        return frames;
    }
    bool is_released() const {
        std::lock_guard lock(mutex);
        return released;
    }
};

class LinkPort final : public GeminiConnectionPort {
  public:
    explicit LinkPort(std::shared_ptr<FakeLink> link) : link_(std::move(link)) {}
    // Destroying the port is how the session lets go of a connection. The link is shared, so the
    // test can still read the flag and the frames afterwards.
    ~LinkPort() override {
        std::lock_guard lock(link_->mutex);
        link_->released = true;
    }
    // Accepts every frame, so nothing is lost to a full queue here and the frame lists can be
    // compared exactly.
    SendResult queue(std::string message, FrameUse, std::chrono::steady_clock::time_point) override {
        std::lock_guard lock(link_->mutex);
        link_->frames.push_back(std::move(message));
        return SendResult::Sent;
    }
    std::uint64_t take_stale() override { return 0; }

  private:
    std::shared_ptr<FakeLink> link_;
};

class FakeConnection final : public GeminiLiveConnection {
  public:
    explicit FakeConnection(std::shared_ptr<FakeLink> link) : link_(std::move(link)) {}
    // Ties the link to the session: from here on, items pushed by the test carry this generation
    // and travel through this sender. Before start() the link has no sender to deliver with.
    std::unique_ptr<GeminiConnectionPort> start(SessionTasks&, std::uint64_t generation,
                                                Sender<GeminiInbound> inbound) override {
        std::lock_guard lock(link_->mutex);
        link_->generation = generation;
        link_->inbound = std::move(inbound);
        return std::make_unique<LinkPort>(link_);
    }

  private:
    std::shared_ptr<FakeLink> link_;
};

// Hands out in-memory connections; each attempt after the first waits for the test to let it finish
// (with a connection or a failure), so audio can flow while a switch-over is pending.
class FakeConnector final : public GeminiConnector {
  public:
    FakeConnector() {
        auto [tx, rx] = make_queue<std::optional<EngineError>>(8);
        gate_tx_ = std::move(tx);
        // connect() is const; holding the receiver by pointer still lets it call receive() on a
        // non-const object.
        gate_rx_ = std::make_shared<Receiver<std::optional<EngineError>>>(std::move(rx));
    }

    asio::awaitable<GeminiConnectResult> connect(GeminiSettings settings, std::string target_language,
                                                 std::optional<std::string> handle) const override {
        EXPECT_EQ(settings.api_key, kKey);
        EXPECT_EQ(target_language, "en-US");
        bool first = false;
        {
            std::lock_guard lock(mutex_);
            // Recorded before waiting at the gate, so handles().size() == 2 tells a test that the
            // second attempt has begun while its outcome is still open. A failed attempt leaves a
            // handle here but no link, so the two lists can differ in length.
            handles_.push_back(handle);
            first = handles_.size() == 1;
        }
        // The mutex is released before this wait; held across it, link() and handles() would block
        // the test thread that has to open the gate.
        if (!first) {
            auto verdict = co_await gate_rx_->receive();
            // Only a verdict that holds an error fails the attempt. An empty one, or no verdict at
            // all, goes on to make a connection.
            if (verdict && *verdict) {
                co_return std::unexpected(**verdict);
            }
        }
        auto link = std::make_shared<FakeLink>();
        {
            std::lock_guard lock(mutex_);
            links_.push_back(link);
        }
        co_return std::make_unique<FakeConnection>(link);
    }

    // One call decides one gated attempt: no argument lets it connect, an error makes it fail with
    // that error. The verdict is queued, so it may come before the attempt reaches the gate.
    void let_through(std::optional<EngineError> failure = std::nullopt) {
        gate_tx_.try_send(std::move(failure));
    }
    // Index 0 is the first successful connection; null means that connection has not been made
    // yet.
    std::shared_ptr<FakeLink> link(std::size_t i) const {
        std::lock_guard lock(mutex_);
        return i < links_.size() ? links_[i] : nullptr;
    }
    std::vector<std::optional<std::string>> handles() const {
        std::lock_guard lock(mutex_);
        return handles_;
    }

  private:
    mutable std::mutex mutex_;
    mutable std::vector<std::shared_ptr<FakeLink>> links_;
    mutable std::vector<std::optional<std::string>> handles_;
    Sender<std::optional<EngineError>> gate_tx_;
    std::shared_ptr<Receiver<std::optional<EngineError>>> gate_rx_;
};

// The sine runs on from chunk to chunk: chunk 1 starts at sample 960, where chunk 0 stopped at
// 959. Chunks therefore differ in content, and a swapped or repeated one shows up in the
// comparison.
AudioChunk numbered_chunk(std::size_t n) {
    AudioChunk chunk(960);
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        chunk[i] = 0.3f * static_cast<float>(std::sin(0.01 * static_cast<double>(n * 960 + i)));
    }
    return chunk;
}

class GeminiSessionTaskTest : public ::testing::Test {
  protected:
    GeminiSessionTaskTest() {
        settings_.api_key = kKey;
        // Kept short because tests really wait for it. It has to be set before open(), which
        // builds the engine from these settings.
        settings_.end_grace = 200ms;
    }

    EngineSession open() {
        auto engine = std::make_shared<GeminiEngine>(settings_, connector_);
        auto opened = runtime_.start(engine->open("en-US")).get();
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().display());
        return std::move(*opened);
    }
    // Blocks until an event arrives. If the queue ends instead, the test fails and gets a default
    // event, which keeps the caller from dereferencing nothing.
    static EngineEvent next(EngineSession& session) {
        auto event = session.events.receive_blocking();
        EXPECT_TRUE(event);
        return event ? *event : EngineEvent();
    }

    Runtime runtime_{2};
    GeminiSettings settings_;
    std::shared_ptr<FakeConnector> connector_ = std::make_shared<FakeConnector>();
};

// The session keeps sending while the new connection is prepared and switches in one step: across both
// connections the service gets every audio frame exactly once and in order; the caller sees one notice.
TEST_F(GeminiSessionTaskTest, GoAwaySwitchesWithoutLosingOrReorderingAudio) {
    auto session = open();
    auto first = connector_->link(0);
    ASSERT_NE(first, nullptr);

    // A single resampler makes all the expected frames. Its state carries over from chunk to
    // chunk, so the frames match only if the session also keeps one input resampler across the
    // switch.
    auto expected_resampler = Resampler::create(48'000, 16'000).value();
    std::vector<std::string> expected;
    std::size_t n = 0;
    auto send = [&](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i, ++n) {
            const auto chunk = numbered_chunk(n);
            expected.push_back(gemini_audio_message(float_to_pcm16(expected_resampler.process(chunk))));
            ASSERT_EQ(session.audio.try_send(AudioChunk(chunk)), SendResult::Sent);
        }
    };

    send(10);
    ASSERT_TRUE(eventually([&] { return first->audio().size() == 10; }));
    // The handle must come before the goAway: the reconnect request takes the handle known at that
    // moment, and the notice says "retomada" only if there was one.
    first->deliver(R"({"sessionResumptionUpdate":{"newHandle":"h-1","resumable":true}})");
    first->deliver(R"({"goAway":{"timeLeft":"10s"}})");
    ASSERT_TRUE(eventually([&] { return connector_->handles().size() == 2; }));
    send(10);  // while the new connection is being prepared
    ASSERT_TRUE(eventually([&] { return first->audio().size() == 20; }));
    connector_->let_through();
    // The notice marks the switch as complete. Chunks sent before it could still go to the first
    // connection, and link(1) might not exist yet.
    EXPECT_EQ(next(session),
              EngineEvent(EngineEvent::Notice("conexão renovada pelo goAway (sessão retomada)")));
    auto second = connector_->link(1);
    ASSERT_NE(second, nullptr);
    // The old connection hears that the input ended and is kept for the translation it still owes.
    EXPECT_TRUE(
        eventually([&] { return !first->all().empty() && first->all().back() == gemini_end_message(); }));
    EXPECT_FALSE(first->is_released());
    send(10);
    ASSERT_TRUE(eventually([&] { return second->audio().size() == 10; }));

    EXPECT_EQ(connector_->handles(), (std::vector<std::optional<std::string>>{std::nullopt, "h-1"}));
    auto received = first->audio();
    const auto later = second->audio();
    received.insert(received.end(), later.begin(), later.end());
    // Twenty frames from the first connection plus ten from the second must equal the thirty
    // expected, so a lost, doubled or misplaced frame fails here.
    EXPECT_EQ(received, expected);

    // The old connection's end is no news; the new one carries the rest of the session.
    first->close("");
    // While the old connection drains, replies from the new one are held back. Its release shows
    // the drain is over, so "hello" comes out directly.
    EXPECT_TRUE(eventually([&] { return first->is_released(); }));
    second->deliver(R"({"serverContent":{"outputTranscription":{"text":"hello"}}})");
    EXPECT_EQ(next(session), EngineEvent(EngineEvent::TranslatedText("hello")));
    // Dropping the sender ends the input. The end message is awaited before closing, because a
    // close while the input is still open is reported as an error instead of Closed.
    session.audio.reset();
    EXPECT_TRUE(
        eventually([&] { return !second->all().empty() && second->all().back() == gemini_end_message(); }));
    second->close("");
    EXPECT_EQ(next(session), EngineEvent(EngineEvent::Closed()));
    EXPECT_FALSE(session.events.receive_blocking());
    EXPECT_TRUE(eventually([&] { return second->is_released(); }));
}

TEST_F(GeminiSessionTaskTest, ServerClosingMidSessionIsAnError) {
    auto session = open();
    auto link = connector_->link(0);
    link->deliver(R"({"serverContent":{"inputTranscription":{"text":"oi"}}})");
    EXPECT_EQ(next(session), EngineEvent(EngineEvent::SourceText("oi")));
    // session.audio is still held here, so the input counts as open and the close reason reaches
    // the caller.
    link->close("Internal error occurred.");
    EXPECT_EQ(next(session),
              EngineEvent(EngineEvent::Error("o servidor fechou a conexão: Internal error occurred.")));
    EXPECT_FALSE(session.events.receive_blocking());
    EXPECT_TRUE(eventually([&] { return link->is_released(); }));
}

TEST_F(GeminiSessionTaskTest, InputEndClosesAfterTheGraceWithoutReplies) {
    auto session = open();
    // Read before the input ends, so the measured time can only be longer than the grace, never
    // shorter. With no upper bound, a slow machine does not fail the test.
    const auto opened_at = std::chrono::steady_clock::now();
    session.audio.reset();
    EXPECT_EQ(next(session), EngineEvent(EngineEvent::Closed()));
    EXPECT_GE(std::chrono::steady_clock::now() - opened_at, settings_.end_grace);
    EXPECT_EQ(connector_->link(0)->all(), std::vector<std::string>{gemini_end_message()});
}

TEST_F(GeminiSessionTaskTest, FailedSwitchOverEndsWithTheReason) {
    auto session = open();
    connector_->link(0)->deliver(R"({"goAway":{}})");
    ASSERT_TRUE(eventually([&] { return connector_->handles().size() == 2; }));
    connector_->let_through(EngineError::timed_out());
    EXPECT_EQ(next(session), EngineEvent(EngineEvent::Error(
                                 "falha ao reconectar depois do goAway: o motor não respondeu a tempo")));
    EXPECT_FALSE(session.events.receive_blocking());
}

TEST_F(GeminiSessionTaskTest, KeyThatCannotBeAHeaderIsRefusedBeforeConnecting) {
    // A line break would end the header line early and turn the rest into a second header. The
    // engine is built by hand because open() expects success, and the empty handle list shows that
    // connect() was never reached.
    settings_.api_key = "abc\r\nX-Injected: 1";
    auto engine = std::make_shared<GeminiEngine>(settings_, connector_);
    EXPECT_EQ(engine->name(), "gemini");
    auto opened = runtime_.start(engine->open("en-US")).get();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), EngineError::missing_config("GEMINI_API_KEY inválida"));
    EXPECT_TRUE(connector_->handles().empty());
}

}  // namespace
}  // namespace vesk::engines
