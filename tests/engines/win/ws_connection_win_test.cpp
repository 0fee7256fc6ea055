// The WebSocket connection over WinHTTP, against the plain test server on 127.0.0.1 and, for TLS, the same
// server behind a TLS terminator whose authority the user's ROOT store trusts (or not).
#include "engines/ws_connection.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "engines/runtime.h"
#include "support/case_name.h"
#include "support/win/tls_terminator.h"
#include "support/ws_test_server.h"

namespace vesk::engines {
namespace {

using test::WsTestServer;
using namespace std::chrono_literals;

// Holds a handler (a peer that went silent) until the test lets it go.
class Gate {
  public:
    // Returns at once if the gate is already open, and otherwise on open() or after ten seconds;
    // the caller is not told which.
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });  // never a hung test
    }
    void open() {
        {
            // The flag changes under the mutex so that a waiter that has just seen it false cannot
            // miss the notification. It is never set back, so the order of open() and wait() does
            // not matter.
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Each helper starts a coroutine on the runtime and blocks the test thread on its result, so test
// bodies read as plain sequences. The one read that must overlap with other work is started
// directly on runtime_ instead.
class WinWsConnectionTest : public ::testing::Test {
  protected:
    using Connected = std::expected<std::shared_ptr<WsConnection>, std::string>;

    Connected connect(std::string url, std::vector<std::pair<std::string, std::string>> headers = {},
                      WsLiveness liveness = {}) {
        WsConnectOptions options;
        options.url = std::move(url);
        options.headers = std::move(headers);
        options.timeout = 10s;
        options.liveness = liveness;
        return runtime_.start(WsConnection::connect(std::move(options))).get();
    }
    std::optional<WsMessage> read(WsConnection& c) { return runtime_.start(c.read()).get(); }
    bool send(WsConnection& c, std::string text) {
        return runtime_.start(c.send_text(std::move(text))).get();
    }
    void close(WsConnection& c) { runtime_.start(c.close()).get(); }

    // Every frame gets two answers, a text and then a binary message, so a test that wants both
    // kinds reads twice per send. The data goes into the JSON unescaped: send no quotes or
    // backslashes.
    static WsTestServer::Handler replier() {
        return [](WsTestServer::Session& s) {
            while (auto frame = s.read()) {
                s.send_text("{\"echo\":\"" + frame->data + "\"}");
                s.send_binary("{\"type\":\"bin\"}");
            }
        };
    }

    // A fixture member, so it outlives the connections and servers that test bodies hold as
    // locals, and the members of derived fixtures.
    Runtime runtime_{2};
};

TEST_F(WinWsConnectionTest, PlainConnectionCarriesHeadersAndMessagesBothWays) {
    WsTestServer server(replier());
    auto c =
        connect(server.url("/v1/realtime?model=x"), {{"Authorization", "Bearer sk-test"}, {"X-Extra", "1"}});
    ASSERT_TRUE(c.has_value()) << c.error();
    // The accented letter takes more than one byte in UTF-8, so damage to the encoding in either
    // direction shows up in the comparisons below.
    ASSERT_TRUE(send(**c, "olá"));
    const auto first = read(**c);
    ASSERT_TRUE(first.has_value()) << (*c)->last_error();
    EXPECT_EQ(first->kind, WsMessage::Kind::Text);
    EXPECT_EQ(first->data, "{\"echo\":\"olá\"}");
    const auto second = read(**c);
    ASSERT_TRUE(second.has_value()) << (*c)->last_error();
    EXPECT_EQ(second->kind, WsMessage::Kind::Binary);
    EXPECT_EQ(second->data, "{\"type\":\"bin\"}");
    close(**c);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/realtime?model=x");
    // The server's map holds header names in lower case, whatever case the client was given.
    EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer sk-test");
    EXPECT_EQ(requests[0].headers.at("x-extra"), "1");
    EXPECT_EQ(requests[0].headers.at("host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(requests[0].headers.at("user-agent"), "falandro");
    ASSERT_EQ(server.frames().size(), 1u);
    EXPECT_EQ(server.frames()[0].data, "olá");
}

// WinHTTP hands a message over in pieces of at most the receive buffer: they make one message again, up to
// the limit, and a message past the limit ends the connection instead of growing the buffer.
TEST_F(WinWsConnectionTest, MessagesLargerThanABufferArriveWholeUpToTheLimit) {
    // Declared before the server, whose handler holds it by reference: locals are destroyed in
    // reverse order, so the string is still there while the server shuts down.
    const std::string big(300 * 1024, 'a');
    WsTestServer server([&](WsTestServer::Session& s) {
        s.send_text(big);
        // One byte past the limit, the smallest message that has to be refused.
        s.send_binary(std::string(kMaxMessageBytes + 1, 'b'));
        // Keeps the session open until the client leaves, so the failed read comes from the size
        // limit and not from the peer going away.
        while (s.read()) {
        }
    });
    auto c = connect(server.url());
    ASSERT_TRUE(c.has_value()) << c.error();
    const auto whole = read(**c);
    ASSERT_TRUE(whole.has_value()) << (*c)->last_error();
    EXPECT_EQ(whole->kind, WsMessage::Kind::Text);
    EXPECT_EQ(whole->data, big);
    EXPECT_FALSE(read(**c).has_value());
    EXPECT_EQ((*c)->read_end(), WsConnection::ReadEnd::Failed);
    EXPECT_TRUE((*c)->last_error().starts_with("read: mensagem maior")) << (*c)->last_error();
}

// One way for the peer to leave and the end the client must report for it; `what` supplies the
// test's name.
struct PeerEnd {
    const char* what;
    bool close_frame;
    WsConnection::ReadEnd end;
};

class WinWsPeerEnd : public WinWsConnectionTest, public ::testing::WithParamInterface<PeerEnd> {};

TEST_P(WinWsPeerEnd, ReadEndsWithHowThePeerLeft) {
    WsTestServer server([&](WsTestServer::Session& s) {
        // Something to read before the end: what arrived ahead of the close or the drop must still
        // be delivered by the first read.
        s.send_text("{\"n\":1}");
        if (GetParam().close_frame) {
            s.close_with(1008, "política violada");
        } else {
            s.drop();
        }
    });
    auto c = connect(server.url());
    ASSERT_TRUE(c.has_value()) << c.error();
    EXPECT_TRUE(read(**c).has_value());
    EXPECT_FALSE(read(**c).has_value());
    EXPECT_EQ((*c)->read_end(), GetParam().end) << (*c)->last_error();
    // A close frame is an orderly end: it carries the peer's reason and leaves the error empty. A
    // drop has no reason to give, so it is reported as a read error.
    if (GetParam().close_frame) {
        EXPECT_EQ((*c)->close_reason(), "política violada");
        EXPECT_EQ((*c)->last_error(), "");
    } else {
        EXPECT_TRUE((*c)->last_error().starts_with("read: ")) << (*c)->last_error();
    }
    // A later read neither waits nor changes what the end was.
    EXPECT_FALSE(read(**c).has_value());
    EXPECT_EQ((*c)->read_end(), GetParam().end);
}

INSTANTIATE_TEST_SUITE_P(Cases, WinWsPeerEnd,
                         ::testing::Values(PeerEnd{"close frame", true, WsConnection::ReadEnd::CloseFrame},
                                           PeerEnd{"dropped", false, WsConnection::ReadEnd::Dropped}),
                         [](const auto& param_info) {
                             // The descriptions contain spaces, which GoogleTest does not accept
                             // in a test name, so they pass through case_name first.
                             return vesk::test::case_name(param_info.param.what, param_info.index);
                         });

TEST_F(WinWsConnectionTest, OurCloseReachesThePeerAndEndsTheRead) {
    Gate peer_saw_close;
    WsTestServer server([&](WsTestServer::Session& s) {
        // Reads until nothing more comes, which here happens when the client closes; only then is
        // the gate opened.
        while (s.read()) {
        }
        peer_saw_close.open();
    });
    auto c = connect(server.url());
    ASSERT_TRUE(c.has_value()) << c.error();
    ASSERT_TRUE(send(**c, "{\"last\":true}"));
    close(**c);
    peer_saw_close.wait();
    EXPECT_FALSE(read(**c).has_value());
    EXPECT_FALSE(send(**c, "{}"));
    // Only the message sent before the close was recorded; the refused "{}" never got there.
    ASSERT_EQ(server.frames().size(), 1u);
}

TEST_F(WinWsConnectionTest, RefusalReportsStatusAndMaskedBody) {
    // The same key goes out in the header and comes back in the refusal's body. The test looks for
    // its middle part, so a mask may keep the start or the end of the key.
    const std::string key = "sk-proj-WINREFUSAL-0123456789abcdef";
    WsTestServer::Options options;
    options.reject_status = 401;
    options.reject_body = "{\"error\":{\"message\":\"chave inválida: " + key + "\"}}";
    WsTestServer server(WsTestServer::recorder(), options);
    const auto c = connect(server.url(), {{"Authorization", "Bearer " + key}});
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(c.error().starts_with("HTTP 401 Unauthorized: ")) << c.error();
    EXPECT_NE(c.error().find("chave inválida"), std::string::npos) << c.error();
    EXPECT_EQ(c.error().find("WINREFUSAL"), std::string::npos) << c.error();
}

TEST_F(WinWsConnectionTest, UnreachableAndMalformedAddressesFail) {
    std::uint16_t port = 0;
    {
        // Borrows a port that was free a moment ago; the server is gone at the end of the block,
        // so the connection should find nobody listening.
        WsTestServer gone(WsTestServer::recorder());
        port = gone.port();
    }
    const auto refused = connect("ws://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("connect: ")) << refused.error();

    // One defect each: a scheme that is not WebSocket, no host, a colon without a port, and a port
    // above 65535. The exact text, without "connect: ", tells them from a failed attempt to
    // connect.
    for (const char* url : {"https://example.com/", "wss://", "ws://host:/x", "ws://h:70000/"}) {
        const auto bad = connect(url);
        ASSERT_FALSE(bad.has_value()) << url;
        EXPECT_EQ(bad.error(), "endereço inválido") << url;
    }
}

// A peer that stops answering (a frozen path looks the same from here) is noticed by the idle timeout:
// nothing arrives, and WinHTTP itself would wait for ever.
TEST_F(WinWsConnectionTest, AFrozenPeerIsNoticedByTheIdleTimeout) {
    // Must be declared before the server, so that it outlives the handler waiting on it. If an
    // assertion leaves the test early, the gate's own time limit still frees the handler.
    Gate release;
    WsTestServer server([&](WsTestServer::Session& s) {
        s.send_text("{\"n\":1}");
        release.wait();
    });
    WsLiveness liveness;
    liveness.idle_timeout = 500ms;
    auto c = connect(server.url(), {}, liveness);
    ASSERT_TRUE(c.has_value()) << c.error();
    EXPECT_TRUE(read(**c).has_value());
    EXPECT_FALSE(read(**c).has_value());
    // Failed and not Dropped: the peer did nothing, and it was this side that gave up.
    EXPECT_EQ((*c)->read_end(), WsConnection::ReadEnd::Failed);
    EXPECT_EQ((*c)->last_error(), idle_timeout_text(500ms));
    release.open();
}

// Traffic keeps a connection alive however long it runs: the idle timeout counts from the last message.
TEST_F(WinWsConnectionTest, AQuietPeerThatKeepsTalkingStaysConnected) {
    WsTestServer server([](WsTestServer::Session& s) {
        // Eight messages 150 ms apart take about 1.2 s, more than twice the idle timeout, while no
        // single gap reaches it. A timer counted from the start would fire at 500 ms, after about
        // three messages.
        for (int i = 0; i < 8; ++i) {
            std::this_thread::sleep_for(150ms);
            s.send_text("{\"n\":" + std::to_string(i) + "}");
        }
        s.close();
    });
    WsLiveness liveness;
    liveness.idle_timeout = 500ms;
    auto c = connect(server.url(), {}, liveness);
    ASSERT_TRUE(c.has_value()) << c.error();
    int received = 0;
    while (read(**c)) {
        ++received;
    }
    EXPECT_EQ(received, 8) << (*c)->last_error();
    EXPECT_EQ((*c)->read_end(), WsConnection::ReadEnd::CloseFrame);
}

TEST_F(WinWsConnectionTest, AWriteThePeerNeverTakesEndsAtItsDeadline) {
    Gate release;
    // The handler never reads, so what the client sends piles up in the buffers between them.
    WsTestServer server([&](WsTestServer::Session&) { release.wait(); });
    WsLiveness liveness;
    liveness.write_timeout = 500ms;
    auto c = connect(server.url(), {}, liveness);
    ASSERT_TRUE(c.has_value()) << c.error();
    const std::string chunk(1024 * 1024, 'x');
    bool failed = false;
    // The first sends may succeed, as long as buffers have room; once they are full, one waits out
    // the 500 ms and fails. The bound of 256 MiB keeps the loop finite if that never happens.
    for (int i = 0; i < 256 && !failed; ++i) {
        failed = !send(**c, chunk);
    }
    ASSERT_TRUE(failed);
    EXPECT_EQ((*c)->last_error(), write_timeout_text(500ms));
    // A write that timed out ends the whole connection, so reading is over too.
    EXPECT_FALSE(read(**c).has_value());
    release.open();
}

TEST_F(WinWsConnectionTest, AbortFromAnotherThreadEndsAWaitingRead) {
    Gate release;
    WsTestServer server([&](WsTestServer::Session&) { release.wait(); });
    auto c = connect(server.url());
    ASSERT_TRUE(c.has_value()) << c.error();
    // Started without waiting for the result, so the read is pending while the other thread
    // aborts.
    auto waiting = runtime_.start((*c)->read());
    std::thread aborter([&] {
        // Gives the read time to be really waiting when the abort comes.
        std::this_thread::sleep_for(100ms);
        (*c)->abort("parado pelo teste");
        (*c)->abort("outra vez");
    });
    EXPECT_FALSE(waiting.get().has_value());
    // Joined before the error is checked, so the second abort has also run: the first reason must
    // survive it.
    aborter.join();
    EXPECT_EQ((*c)->last_error(), "parado pelo teste");
    EXPECT_FALSE(read(**c).has_value());
    EXPECT_FALSE(send(**c, "{}"));
    release.open();
}

class WinWsTls : public WinWsConnectionTest {
  protected:
    void SetUp() override {
        if (!terminator_.available()) {
            GTEST_SKIP() << terminator_.why_not();
        }
    }
    std::string url(const char* host) const {
        return "wss://" + std::string(host) + ":" + std::to_string(terminator_.port()) + "/tls";
    }

    // The order of these two members matters: the terminator is built from the server's port, so
    // the server has to be constructed first.
    WsTestServer server_{replier()};
    test::TlsTerminator terminator_{server_.port()};
};

TEST_F(WinWsTls, TrustsAnAuthorityInTheUsersRootStore) {
    test::TrustedRoot trust(terminator_.authority());
    ASSERT_TRUE(trust.installed());
    auto c = connect(url("localhost"));
    ASSERT_TRUE(c.has_value()) << c.error();
    ASSERT_TRUE(send(**c, "seguro"));
    const auto reply = read(**c);
    ASSERT_TRUE(reply.has_value()) << (*c)->last_error();
    EXPECT_EQ(reply->data, "{\"echo\":\"seguro\"}");
    close(**c);
    ASSERT_EQ(server_.requests().size(), 1u);
    // The path seen by the plain server shows that the request went through the terminator.
    EXPECT_EQ(server_.requests()[0].target, "/tls");
}

struct TlsRefusal {
    const char* what;
    bool trust_the_authority;
    const char* host;
};

class WinWsTlsRefusal : public WinWsTls, public ::testing::WithParamInterface<TlsRefusal> {};

TEST_P(WinWsTlsRefusal, RefusesAServerItCannotVerify) {
    // Declared outside the branch so that the root's object lives through the connection attempt;
    // inside it, it would be destroyed before connect.
    std::optional<test::TrustedRoot> trust;
    if (GetParam().trust_the_authority) {
        trust.emplace(terminator_.authority());
        ASSERT_TRUE(trust->installed());
    }
    const auto c = connect(url(GetParam().host), {{"Authorization", "Bearer sk-never-sent"}});
    ASSERT_FALSE(c.has_value()) << GetParam().what;
    EXPECT_TRUE(c.error().starts_with("tls: ")) << c.error();
    // The handshake failed before any HTTP request reached the server, so the bearer token was not
    // handed over.
    EXPECT_TRUE(server_.requests().empty());
}

// Each case has one thing wrong: the first uses the host name that works once the authority is
// trusted, the second trusts the authority but connects by address.
INSTANTIATE_TEST_SUITE_P(Cases, WinWsTlsRefusal,
                         ::testing::Values(TlsRefusal{"unknown authority", false, "localhost"},
                                           TlsRefusal{"name not in the certificate", true, "127.0.0.1"}),
                         [](const auto& param_info) {
                             return vesk::test::case_name(param_info.param.what, param_info.index);
                         });

}  // namespace
}  // namespace vesk::engines
