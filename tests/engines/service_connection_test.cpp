#include "engines/service_connection.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engines/runtime.h"
#include "engines/session_tasks.h"
#include "support/case_name.h"
#include "support/freezing_proxy.h"
#include "support/ws_test_server.h"

namespace vesk::engines {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::WsTestServer;

// A protocol reduced to its decisions: {"t":"ack"} acknowledges, {"t":"no"} refuses.
ServiceHandshake test_handshake() {
    ServiceHandshake handshake;
    handshake.configuration = R"({"configure":1})";
    handshake.on_message = [](const json& message) {
        const auto type = message.value("t", "");
        if (type == "ack") {
            return AckVerdict{AckStep::Ready, {}};
        }
        if (type == "no") {
            return AckVerdict{AckStep::Failed, EngineError::rejected("no")};
        }
        return AckVerdict{};
    };
    handshake.on_close_frame = [](std::string_view reason) {
        return EngineError::rejected("fechou: " + std::string(reason));
    };
    handshake.on_connection_end = [] { return EngineError::rejected("caiu"); };
    handshake.on_failure = [](std::string_view what) {
        return EngineError::connect_failed(std::string(what));
    };
    return handshake;
}

// A listener that completes TCP connections (the kernel does) but never answers the upgrade request.
class SilentListener {
  public:
    SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "no listener";
        }
        port_ = ntohs(addr.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

  private:
    int fd_;
    std::uint16_t port_ = 0;
};

// What a test keeps of an open: the failure, or what a session would take over.
struct Opened {
    std::optional<EngineError> error;
    Receiver<ServiceFrame> frames;
    std::shared_ptr<WsConnection> socket;
};

WsConnectOptions options_for(std::string url) {
    WsConnectOptions options;
    options.url = std::move(url);
    // Only what the session does may end a connection in these tests, never the connection's own limits.
    options.liveness.idle_timeout = 60s;
    options.liveness.write_timeout = 60s;
    options.liveness.close_timeout = 60s;
    return options;
}

asio::awaitable<Opened> open_for_test(std::string url, std::chrono::milliseconds timeout) {
    auto opened = co_await ServiceConnection::open(options_for(std::move(url)), timeout, test_handshake());
    Opened out;
    if (!opened) {
        out.error = opened.error();
    } else {
        out.frames = opened->take_frames();
        out.socket = opened->take_socket();
    }
    co_return out;
}

class ServiceConnectionTest : public ::testing::Test {
  protected:
    Opened open(std::string url, std::chrono::milliseconds timeout = 3s) {
        return runtime_.start(open_for_test(std::move(url), timeout)).get();
    }
    std::optional<ServiceFrame> next(Receiver<ServiceFrame>& frames) {
        return runtime_.start(frames.receive()).get();
    }

    Runtime runtime_{2};
};

// What came before the acknowledgement is the handshake's; what follows it, even in the same burst, is the
// session's, in order and ending with how the connection ended.
TEST_F(ServiceConnectionTest, MessagesAfterTheAcknowledgementAreHandedOver) {
    WsTestServer server([](WsTestServer::Session& s) {
        if (!s.read()) {
            return;
        }
        s.send_text(R"({"t":"hello"})");
        s.send_text("not json");
        s.send_text(R"({"t":"ack"})");
        s.send_text(R"({"t":"first"})");
        s.send_binary(R"({"t":"second"})");
        s.close_with(1011, "fim");
    });
    auto opened = open(server.url());
    ASSERT_FALSE(opened.error) << opened.error->display();
    ASSERT_TRUE(server.wait_for_frames(1));
    EXPECT_EQ(server.frames()[0].data, R"({"configure":1})");

    std::vector<std::string> got;
    while (auto frame = next(opened.frames)) {
        got.push_back(frame->is_end() ? "end " + frame->text : frame->message.dump());
        if (frame->is_end()) {
            EXPECT_EQ(frame->kind, ServiceFrame::Kind::CloseFrame);
            break;
        }
    }
    EXPECT_EQ(got, (std::vector<std::string>{R"({"t":"first"})", R"({"t":"second"})", "end fim"}));
}

struct DeadlineCase {
    const char* name;
    bool answers_upgrade;  // false: the TCP connection opens but the WebSocket upgrade is never answered
};

class ServiceConnectionDeadline : public ServiceConnectionTest,
                                  public ::testing::WithParamInterface<DeadlineCase> {};

// Connecting and waiting for the acknowledgement each have their own deadline; a peer silent in either
// step is TimedOut, never a hang and never a failure text.
TEST_P(ServiceConnectionDeadline, SilentPeerIsTimedOut) {
    SilentListener silent;
    WsTestServer server([](WsTestServer::Session& s) {
        while (s.read()) {
        }
    });
    const auto opened = open(GetParam().answers_upgrade ? server.url() : silent.url(), 300ms);
    ASSERT_TRUE(opened.error);
    EXPECT_EQ(*opened.error, EngineError::timed_out()) << opened.error->display();
}

INSTANTIATE_TEST_SUITE_P(Steps, ServiceConnectionDeadline,
                         ::testing::Values(DeadlineCase{"Upgrade", false},
                                           DeadlineCase{"Acknowledgement", true}),
                         vesk::test::name_field);

// --- A session's tasks ----------------------------------------------------------------------------------

struct ForwardCase {
    const char* name;
    std::vector<ServiceFrame> delivered;  // what the reader hands on before it goes away
    std::vector<std::string> expected;
};

std::string describe(const ServiceFrame& frame) {
    switch (frame.kind) {
        case ServiceFrame::Kind::Message:
            return frame.message.dump();
        case ServiceFrame::Kind::CloseFrame:
            return "close " + frame.text;
        case ServiceFrame::Kind::Dropped:
            return "dropped";
        case ServiceFrame::Kind::Failed:
            return "failed " + frame.text;
    }
    return {};
}

ServiceFrame message(const char* text) {
    return {ServiceFrame::Kind::Message, json::parse(text), {}};
}

class ForwardServiceFrames : public ::testing::TestWithParam<ForwardCase> {
  protected:
    Runtime runtime_{2};
};

// The session learns how every connection ended, also when its reader went away without saying: a
// session left without that would wait for a connection that is gone.
TEST_P(ForwardServiceFrames, EndsWithHowTheConnectionEnded) {
    auto [reader_tx, reader_rx] = make_queue<ServiceFrame>(16);
    auto [session_tx, session_rx] = make_queue<std::string>(16);
    for (const auto& frame : GetParam().delivered) {
        ASSERT_EQ(reader_tx.try_send(frame), SendResult::Sent);
    }
    reader_tx.reset();
    runtime_.start(forward_service_frames(std::move(reader_rx), std::move(session_tx), describe)).get();
    std::vector<std::string> got;
    while (auto item = session_rx.receive_blocking()) {
        got.push_back(*item);
    }
    EXPECT_EQ(got, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForwardServiceFrames,
    ::testing::Values(
        ForwardCase{"CloseFrame",
                    {message(R"({"a":1})"), ServiceFrame(ServiceFrame::Kind::CloseFrame, {}, "fim")},
                    {R"({"a":1})", "close fim"}},
        ForwardCase{"NothingAfterTheEnd",
                    {ServiceFrame(ServiceFrame::Kind::Failed, {}, "read: reset"), message(R"({"late":1})")},
                    {"failed read: reset"}},
        ForwardCase{"ReaderGoneWithoutAnEnd", {message(R"({"a":1})")}, {R"({"a":1})", "dropped"}}),
    vesk::test::name_field);

struct CloseCase {
    const char* name;
    bool freeze;  // the path goes dead once the connection is set up: the peer takes nothing more
};

class SessionTasksClose : public ServiceConnectionTest, public ::testing::WithParamInterface<CloseCase> {};

// The session's end, with frames still queued: a peer that reads gets every one of them and then the
// closing handshake; a dead path cannot hold the socket (nor its reader and writer) past the flush. Gives
// the sockets the process held while the connection was open, and then once the session's tasks closed.
asio::awaitable<std::pair<std::size_t, std::size_t>> send_then_close(std::string url,
                                                                     test::FreezingProxy* freeze, int frames,
                                                                     std::chrono::milliseconds flush) {
    auto opened = co_await ServiceConnection::open(options_for(url), 3s, test_handshake());
    EXPECT_TRUE(opened) << opened.error().display();
    if (!opened) {
        co_return std::pair<std::size_t, std::size_t>{};
    }
    if (freeze != nullptr) {
        EXPECT_EQ(freeze->freeze(), 1u);
    }
    const std::size_t open_sockets = test::open_socket_count();
    SessionTasks tasks(co_await asio::this_coro::executor);
    auto [frames_tx, frames_rx] = make_queue<ServiceFrame>(16);
    auto writer = tasks.run_connection(std::move(*opened), std::move(frames_tx),
                                       [](ServiceFrame frame) { return frame; });
    for (int i = 0; i < frames; ++i) {
        EXPECT_EQ(queue_frame(writer.frames, R"({"n":)" + std::to_string(i) + "}", FrameKind::Control),
                  SendResult::Sent);
    }
    writer.frames.reset();
    co_await tasks.close(flush);
    // Well inside the connection's own 60 s limits, and while `tasks` still exists: on a dead path only
    // close() can have ended the socket.
    asio::steady_timer poll(co_await asio::this_coro::executor);
    for (int i = 0; i < 250 && test::open_socket_count() >= open_sockets; ++i) {
        poll.expires_after(20ms);
        co_await poll.async_wait(asio::use_awaitable);
    }
    co_return std::pair{open_sockets, test::open_socket_count()};
}

TEST_P(SessionTasksClose, QueuedFramesGoOutUnlessThePathIsDead) {
    constexpr int kFrames = 20;
    std::atomic<bool> closed_by_peer_seen = false;
    WsTestServer server([&](WsTestServer::Session& s) {
        if (s.read()) {
            s.send_text(R"({"t":"ack"})");
        }
        while (s.read()) {
        }
        closed_by_peer_seen = true;
    });
    test::FreezingProxy proxy(server.port());
    const std::string url = "ws://127.0.0.1:" + std::to_string(proxy.port()) + "/";

    const auto [open_sockets, after_close] =
        runtime_.start(send_then_close(url, GetParam().freeze ? &proxy : nullptr, kFrames, 300ms)).get();
    // The session's own socket is gone (a frozen relay keeps its two and the server's).
    EXPECT_LT(after_close, open_sockets);
    if (!GetParam().freeze) {
        ASSERT_TRUE(server.wait_for_frames(1 + kFrames));
        const auto frames = server.frames();
        for (int i = 0; i < kFrames; ++i) {
            EXPECT_EQ(frames[static_cast<std::size_t>(i + 1)].data, R"({"n":)" + std::to_string(i) + "}");
        }
        for (int i = 0; i < 250 && !closed_by_peer_seen; ++i) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(closed_by_peer_seen);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, SessionTasksClose,
                         ::testing::Values(CloseCase{"PeerReads", false}, CloseCase{"DeadPath", true}),
                         vesk::test::name_field);

}  // namespace
}  // namespace vesk::engines
