// Dead network paths: a connection that neither closes nor carries anything any more (a Wi-Fi roam, a
// laptop waking up) is noticed, its socket closed, and the session ends with an error that says so.
#include <gtest/gtest.h>

#include <thread>

#include "engines/gemini/gemini_engine.h"
#include "engines/gemini/gemini_ws_connector.h"
#include "engines/openai/openai_engine.h"
#include "engines/router/failure_category.h"
#include "engines/runtime.h"
#include "engines/ws_connection.h"
#include "support/case_name.h"
#include "support/fake_gemini_server.h"
#include "support/fake_openai_server.h"
#include "support/freezing_proxy.h"
#include "support/ws_test_server.h"

namespace vesk::engines {
namespace {

using namespace std::chrono_literals;
using test::FreezingProxy;
using test::open_socket_count;

// The expected texts below spell this out as "0.4 s", so a new value has to be carried into those
// strings as well.
constexpr auto kIdle = 400ms;
constexpr const char* kOpenAiKey = "sk-proj-LIVENESS-7f3a9c2e41b8d6";
constexpr const char* kGeminiKey = "AIzaSy-LIVENESS-TEST-KEY";

std::uint16_t port_of(const std::string& origin) {
    return static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
}

// Short limits keep each test near a second. The 300 ms write limit reappears as "0.3 s" in the
// text the blocked write must produce.
WsLiveness shrunk_liveness() {
    WsLiveness liveness;
    liveness.idle_timeout = kIdle;
    liveness.write_timeout = 300ms;
    liveness.close_timeout = 300ms;
    return liveness;
}

// Waits until the process holds at most `count` sockets; the count it ended with.
std::size_t wait_for_sockets_at_most(std::size_t count, std::chrono::milliseconds timeout = 3s) {
    // The deadline bounds the polling, not success: on a timeout the count returned is still above
    // `count`, so the caller has to compare it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t now = open_socket_count();
    while (now > count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        now = open_socket_count();
    }
    return now;
}

// A square wave of ±0.3 with 48 samples per period: 960 samples hold 20 whole periods, which at 48
// kHz is 20 ms of a 1 kHz tone.
AudioChunk speech_chunk() {
    AudioChunk chunk(960);
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        chunk[i] = 0.3f * static_cast<float>((i % 48) < 24 ? 1 : -1);
    }
    return chunk;
}

class LivenessTest : public ::testing::Test {
  protected:
    // Blocks the test thread until the attempt has finished on the runtime. A failure comes back
    // as its text, which the callers print through ASSERT_TRUE.
    std::expected<std::shared_ptr<WsConnection>, std::string> connect(std::string url, WsLiveness liveness) {
        WsConnectOptions options;
        options.url = std::move(url);
        options.timeout = 3s;
        options.liveness = liveness;
        return runtime_.start(WsConnection::connect(std::move(options))).get();
    }

    // As a fixture member it outlives the connections and sessions that are locals of the test
    // bodies.
    Runtime runtime_{2};
};

TEST_F(LivenessTest, AFrozenPathEndsTheReadWithinTheIdleTimeoutAndClosesTheSocket) {
    test::WsTestServer server(test::WsTestServer::recorder());
    FreezingProxy proxy(server.port());
    // Taken once the server and the proxy are up, so the sockets they already hold belong to the
    // baseline and only those of the connection come on top.
    const std::size_t before = open_socket_count();
    {
        auto c = connect("ws://127.0.0.1:" + std::to_string(proxy.port()) + "/", shrunk_liveness());
        ASSERT_TRUE(c.has_value()) << c.error();
        auto connection = *c;
        ASSERT_TRUE(runtime_.start(connection->send_text("antes")).get());
        // The frame must have arrived before the freeze; this proves that the path worked and that
        // the later silence comes from the proxy.
        ASSERT_TRUE(server.wait_for_frames(1));
        // Exactly one connection may be frozen; any other count means the proxy is not holding the
        // one under test.
        ASSERT_EQ(proxy.freeze(), 1u);
        const auto frozen_at = std::chrono::steady_clock::now();
        const auto read = runtime_.start(connection->read()).get();
        const auto waited = std::chrono::steady_clock::now() - frozen_at;
        EXPECT_FALSE(read.has_value());
        EXPECT_EQ(connection->read_end(), WsConnection::ReadEnd::Failed);
        EXPECT_EQ(connection->last_error(), "sem resposta do servidor há 0.4 s");
        // Only an upper bound is checked. The idle period may have begun before `frozen_at`, so
        // the wait can be shorter than 400 ms; the extra second absorbs scheduling delays.
        EXPECT_LE(waited, kIdle + 1s);
        // The socket is closed already, while the object still exists.
        proxy.drop_frozen();
        // The proxy has let go of its frozen side by now, and `connection` is still in scope, so
        // its destructor cannot be what brings the count back to the baseline.
        EXPECT_LE(wait_for_sockets_at_most(before), before);
    }
}

TEST_F(LivenessTest, QuietButAnsweringPeerIsKeptAliveByPings) {
    test::WsTestServer server(test::WsTestServer::recorder());  // reads, so it answers pings
    auto c = connect(server.url(), shrunk_liveness());
    ASSERT_TRUE(c.has_value()) << c.error();
    auto connection = *c;
    // Nothing but pongs for three idle periods.
    auto reader = runtime_.start(connection->read());
    // The read must still be pending after 1.2 s. If pongs did not count as a sign of life, it
    // would have failed at about 0.4 s.
    EXPECT_EQ(reader.wait_for(3 * kIdle), std::future_status::timeout);
    EXPECT_EQ(connection->read_end(), WsConnection::ReadEnd::Open);
    // Ends the pending read from outside, and the text given here must become the last error. The
    // bounded wait below reports a read that abort did not wake before get() could block on it.
    connection->abort("fim do teste");
    ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(reader.get().has_value());
    EXPECT_EQ(connection->last_error(), "fim do teste");
}

TEST_F(LivenessTest, AWriteThePeerNeverTakesEndsAtItsDeadline) {
    test::WsTestServer server(test::WsTestServer::recorder());
    FreezingProxy proxy(server.port());
    WsLiveness liveness = shrunk_liveness();
    liveness.idle_timeout = 30s;  // only the write deadline may end it
    auto c = connect("ws://127.0.0.1:" + std::to_string(proxy.port()) + "/", liveness);
    ASSERT_TRUE(c.has_value()) << c.error();
    auto connection = *c;
    ASSERT_EQ(proxy.freeze(), 1u);
    const std::string big(1 << 20, 'x');
    bool sent = true;
    for (int i = 0; i < 200 && sent; ++i) {  // at most 200 MiB: far more than any socket buffers
        // Each send is awaited before the next starts, so the first one that the full buffers hold
        // up is the one that returns false and ends the loop.
        sent = runtime_.start(connection->send_text(big)).get();
    }
    EXPECT_FALSE(sent);
    EXPECT_EQ(connection->last_error(), "o servidor parou de receber dados há 0.3 s");
    // The failed write must have ended the connection for reading too: this read has to return
    // without a message, although the idle limit is 30 s.
    const auto read = runtime_.start(connection->read()).get();
    EXPECT_FALSE(read.has_value());
    proxy.drop_frozen();
}

// The router classifies by text alone, so rewording either message can move a dead path out of the
// Network category. Whole seconds are printed without decimals.
TEST(LivenessTexts, DeadPathsAreNetworkFailuresForTheRouter) {
    EXPECT_EQ(idle_timeout_text(20s), "sem resposta do servidor há 20 s");
    EXPECT_EQ(write_timeout_text(10s), "o servidor parou de receber dados há 10 s");
    // 401 ms is not a whole tenth of a second. Its exact wording is left open here; only its
    // category is checked.
    for (const auto& text : {idle_timeout_text(20s), write_timeout_text(10s), idle_timeout_text(401ms)}) {
        EXPECT_EQ(classify_failure(text), FailureCategory::Network) << text;
    }
}

// Both engines: a session whose path freezes ends with the liveness error, the next session opens, and
// nothing of the frozen connection is left in the process.
struct EngineCase {
    // Serves as the test's suffix and also selects the fake server: anything other than "OpenAi"
    // puts the Gemini fake behind the proxy.
    const char* name;
    // Receives the proxy's origin, not the server's, so that all traffic of the engine passes
    // through the point that can freeze.
    std::function<EnginePtr(const std::string& origin)> make;
};

class FrozenSession : public LivenessTest, public ::testing::WithParamInterface<EngineCase> {};

TEST_P(FrozenSession, EndsWithTheLivenessErrorAndLeavesNoSocketBehind) {
    test::FakeOpenAiServer openai({});
    test::FakeGeminiServer gemini({});
    const bool is_openai = std::string(GetParam().name) == "OpenAi";
    FreezingProxy proxy(port_of(is_openai ? openai.origin() : gemini.base()));
    const EnginePtr engine = GetParam().make(proxy.origin());
    // Both fakes run in each case, though only one is used, and both are part of this baseline, as
    // is the proxy.
    const std::size_t before = open_socket_count();

    // The rounds share one engine and one proxy: a socket left by one round would show in the
    // count, and an engine spoiled by the dead path would fail its next open.
    for (int round = 0; round < 3; ++round) {
        auto opened = runtime_.start(engine->open("en-US")).get();
        ASSERT_TRUE(opened.has_value()) << opened.error().display();
        auto session = std::move(*opened);
        ASSERT_EQ(session.audio.try_send(speech_chunk()), SendResult::Sent);
        auto first = session.events.receive_blocking();  // something came back: the path was alive
        ASSERT_TRUE(first.has_value());

        ASSERT_EQ(proxy.freeze(), 1u);
        const auto frozen_at = std::chrono::steady_clock::now();
        std::optional<EngineEvent> last;
        // Reads until the queue ends and keeps just the last event. Translation events that were
        // already on their way may come first, but the liveness error must be the final one.
        while (auto event = session.events.receive_blocking()) {
            last = std::move(event);
        }
        const auto waited = std::chrono::steady_clock::now() - frozen_at;
        ASSERT_TRUE(last.has_value());
        EXPECT_EQ(*last, EngineEvent(EngineEvent::Error("sem resposta do servidor há 0.4 s")));
        EXPECT_LE(waited, kIdle + 1s);
        // The input stays open until here, so the session cannot have ended because the caller
        // stopped sending.
        session.audio.reset();

        proxy.drop_frozen();
        EXPECT_LE(wait_for_sockets_at_most(before), before) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, FrozenSession,
                         ::testing::Values(EngineCase{"OpenAi",
                                                      [](const std::string& origin) -> EnginePtr {
                                                          OpenAiSettings settings;
                                                          settings.api_key = kOpenAiKey;
                                                          settings.url =
                                                              openai_url_for_origin(origin).value();
                                                          settings.connect_timeout = 3s;
                                                          settings.close_wait = 300ms;
                                                          settings.liveness = shrunk_liveness();
                                                          return std::make_shared<OpenAiEngine>(settings);
                                                      }},
                                           EngineCase{"Gemini",
                                                      [](const std::string& origin) -> EnginePtr {
                                                          GeminiSettings settings;
                                                          settings.api_key = kGeminiKey;
                                                          settings.url = gemini_url_for_base(origin).value();
                                                          settings.connect_timeout = 3s;
                                                          settings.end_grace = 300ms;
                                                          settings.liveness = shrunk_liveness();
                                                          return std::make_shared<GeminiEngine>(
                                                              settings,
                                                              std::make_shared<GeminiWsConnector>());
                                                      }}),
                         vesk::test::name_field);

}  // namespace
}  // namespace vesk::engines
