#include "engines/service_connection.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engines/runtime.h"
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

asio::awaitable<Opened> open_for_test(std::string url, std::chrono::milliseconds timeout) {
    WsConnectOptions options;
    options.url = std::move(url);
    auto opened = co_await ServiceConnection::open(std::move(options), timeout, test_handshake());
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
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace vesk::engines
