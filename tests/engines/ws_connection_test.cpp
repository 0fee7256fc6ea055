/*
 * Drives a WebSocket client connection against local test servers, from the handshake to the
 * close. The fixture starts each coroutine on a runtime and blocks for its result, so the tests
 * read as plain sequential calls. A failed connect returns a text whose start tells the stage
 * (`connect: `, `tls: `, `HTTP 401`), while a read that ends returns nothing and leaves the reason
 * in last_error(). Separate table tests cover the URL splitter without any network.
 */
#include "engines/ws_connection.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/env.h"
#include "engines/runtime.h"
#include "support/case_name.h"
#include "support/freezing_proxy.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"
#include "support/ws_test_server.h"

namespace vesk::engines {
namespace {

using test::ScopedCertFile;
using test::WsTestServer;
using namespace std::chrono_literals;

// Hands over only the server's certificate and key. The authority that signed them is not part of
// the options: a client learns of it through SSL_CERT_FILE.
WsTestServer::Options tls_options(const test::TestCertificates& certs) {
    WsTestServer::Options options;
    options.cert_pem = certs.server_cert_pem;
    options.key_pem = certs.server_key_pem;
    return options;
}

WsTestServer::Options rejecting(int status, std::string body) {
    WsTestServer::Options options;
    options.reject_status = status;
    options.reject_body = std::move(body);
    return options;
}

class WsConnectionTest : public ::testing::Test {
  protected:
    using Connected = std::expected<std::shared_ptr<WsConnection>, std::string>;

    // Blocks the test thread until the handshake succeeds or fails; the 5 s timeout is there to
    // keep a stuck one from hanging the run.
    Connected connect(std::string url, std::vector<std::pair<std::string, std::string>> headers = {}) {
        WsConnectOptions options;
        options.url = std::move(url);
        options.headers = std::move(headers);
        options.timeout = 5s;
        return runtime_.start(WsConnection::connect(std::move(options))).get();
    }
    // Passing the connection by reference is fine because get() waits for the coroutine to finish.
    // An empty result means the stream has ended.
    std::optional<WsMessage> read(WsConnection& c) { return runtime_.start(c.read()).get(); }
    bool send(WsConnection& c, std::string text) {
        return runtime_.start(c.send_text(std::move(text))).get();
    }
    void close(WsConnection& c) { runtime_.start(c.close()).get(); }

    // Answers each frame with two: a text echo, then a binary object. A test that reads once
    // leaves the binary one unread. The data is pasted into the JSON unescaped, so send text
    // without quotes or backslashes if the reply is to be parsed.
    static WsTestServer::Handler replier() {
        return [](WsTestServer::Session& s) {
            while (auto frame = s.read()) {
                s.send_text("{\"echo\":\"" + frame->data + "\"}");
                s.send_binary("{\"type\":\"bin\"}");
            }
        };
    }

    test::TempDir dir_;
    Runtime runtime_{2};
};

TEST_F(WsConnectionTest, PlainConnectionCarriesHeadersAndMessagesBothWays) {
    WsTestServer server(replier());
    auto c =
        connect(server.url("/v1/realtime?model=x"), {{"Authorization", "Bearer sk-test"}, {"X-Extra", "1"}});
    ASSERT_TRUE(c.has_value()) << c.error();
    ASSERT_TRUE(send(**c, "hi"));
    const auto first = read(**c);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->kind, WsMessage::Kind::Text);
    EXPECT_EQ(first->data, "{\"echo\":\"hi\"}");
    const auto second = read(**c);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->kind, WsMessage::Kind::Binary);
    EXPECT_EQ(read_service_message(*second).value().at("type"), "bin");
    close(**c);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/realtime?model=x");
    // The server's header map is looked up by lower-case names, whatever case the client was
    // given.
    EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer sk-test");
    EXPECT_EQ(requests[0].headers.at("x-extra"), "1");
    EXPECT_EQ(requests[0].headers.at("host"), "127.0.0.1:" + std::to_string(server.port()));
    ASSERT_EQ(server.frames().size(), 1u);
    EXPECT_EQ(server.frames()[0].data, "hi");
}

TEST_F(WsConnectionTest, TlsWithTheTestAuthorityTrustedThroughSslCertFile) {
    const auto certs = test::make_test_certificates(dir_.path());
    WsTestServer server(replier(), tls_options(certs));
    ScopedCertFile trust(certs.ca_file);
    auto c = connect(server.url("/", "localhost"));
    ASSERT_TRUE(c.has_value()) << c.error();
    ASSERT_TRUE(send(**c, "seguro"));
    const auto reply = read(**c);
    ASSERT_TRUE(reply.has_value()) << (*c)->last_error();
    EXPECT_EQ(reply->data, "{\"echo\":\"seguro\"}");
    close(**c);
}

TEST_F(WsConnectionTest, TlsIgnoresAnAuthorityThatOnlyADotEnvFileNamed) {
    const auto certs = test::make_test_certificates(dir_.path());
    WsTestServer server(replier(), tls_options(certs));
    // The same variable and file as in the previous test, but recorded as coming from a .env file;
    // that origin alone must make the client ignore it.
    env::set_from_dotenv("SSL_CERT_FILE", certs.ca_file.string());
    const auto c = connect(server.url("/", "localhost"));
    // Unset before the assertions: a failing ASSERT returns at once and would leave the variable
    // set for later tests.
    env::unset("SSL_CERT_FILE");
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(c.error().starts_with("tls: ")) << c.error();
    EXPECT_TRUE(server.frames().empty());
}

// Each case gets one thing wrong and the other right, so a refusal can be put down to that one
// check.
struct TlsRefusal {
    const char* what;
    bool trust_the_authority;
    const char* host;
};

class WsConnectionTlsRefusal : public WsConnectionTest, public ::testing::WithParamInterface<TlsRefusal> {};

TEST_P(WsConnectionTlsRefusal, RefusesAServerItCannotVerify) {
    const auto certs = test::make_test_certificates(dir_.path() / "good");
    // A second, well-formed authority that did not sign the server's certificate. The separate
    // directories keep the two sets of files apart.
    const auto other = test::make_test_certificates(dir_.path() / "other");
    WsTestServer server(replier(), tls_options(certs));
    ScopedCertFile trust(GetParam().trust_the_authority ? certs.ca_file : other.ca_file);
    const auto c = connect(server.url("/", GetParam().host));
    ASSERT_FALSE(c.has_value()) << GetParam().what;
    EXPECT_TRUE(c.error().starts_with("tls: ")) << c.error();
    // The refusal has to come before any message is sent, so the server must have seen no frames.
    EXPECT_TRUE(server.frames().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, WsConnectionTlsRefusal,
                         ::testing::Values(TlsRefusal{"unknown authority", false, "localhost"},
                                           TlsRefusal{"name not in the certificate", true, "127.0.0.1"}),
                         [](const auto& param_info) {
                             // The descriptions contain spaces, which GoogleTest does not accept
                             // in test names, so they go through case_name with the index.
                             return vesk::test::case_name(param_info.param.what, param_info.index);
                         });

TEST_F(WsConnectionTest, RejectedHandshakeReportsStatusAndBody) {
    WsTestServer server(WsTestServer::recorder(),
                        rejecting(401, "{\"error\":{\"message\":\"chave inválida\"}}"));
    const auto c = connect(server.url());
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(c.error().starts_with("HTTP 401 Unauthorized")) << c.error();
    EXPECT_NE(c.error().find("chave inválida"), std::string::npos) << c.error();
}

TEST_F(WsConnectionTest, UnreachableAndMalformedAddressesFail) {
    // The inner scope destroys the server before the connect, leaving a port number that was valid
    // a moment ago but has no listener. That makes the connection fail at the `connect: ` stage.
    std::uint16_t port = 0;
    {
        WsTestServer gone(WsTestServer::recorder());
        port = gone.port();
    }
    const auto refused = connect("ws://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("connect: ")) << refused.error();

    // In order: a scheme that is not WebSocket, no host, a colon with no port after it, a user and
    // password before the host, and a port with a letter in it. All give the same exact text with
    // no stage prefix.
    for (const char* url :
         {"https://example.com/", "wss://", "ws://host:/x", "wss://user:pw@host/", "ws://h:12a/"}) {
        const auto bad = connect(url);
        ASSERT_FALSE(bad.has_value()) << url;
        EXPECT_EQ(bad.error(), "endereço inválido") << url;
    }
}

TEST_F(WsConnectionTest, ReadEndsOnCloseAndOnABrokenConnection) {
    // The request target picks the ending. Either way one text goes first, so the first read
    // succeeds and the second meets the end.
    WsTestServer server([](WsTestServer::Session& s) {
        s.send_text("{\"n\":1}");
        if (s.request().target == "/close") {
            s.close();
        } else {
            s.drop();
        }
    });
    auto closing = connect(server.url("/close"));
    ASSERT_TRUE(closing.has_value()) << closing.error();
    EXPECT_TRUE(read(**closing).has_value());
    EXPECT_FALSE(read(**closing).has_value());
    // An orderly close is not an error, so last_error() stays empty; the dropped connection below
    // reports a `read: ` error instead. This is how a caller tells the two apart.
    EXPECT_EQ((*closing)->last_error(), "");

    auto dropping = connect(server.url("/drop"));
    ASSERT_TRUE(dropping.has_value()) << dropping.error();
    EXPECT_TRUE(read(**dropping).has_value());
    EXPECT_FALSE(read(**dropping).has_value());
    EXPECT_TRUE((*dropping)->last_error().starts_with("read: ")) << (*dropping)->last_error();
}

// The writer on a real connection: frames arrive in order and the connection closes when the session
// drops the queue.
TEST_F(WsConnectionTest, SessionWriterSendsThroughTheConnectionAndClosesIt) {
    WsTestServer server(WsTestServer::recorder());
    auto c = connect(server.url());
    ASSERT_TRUE(c.has_value()) << c.error();
    // The writer shares ownership of the connection with the test, which still needs it for the
    // final read.
    auto handle = start_session_writer(runtime_.executor(), *c);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(queue_frame(handle.frames, "{\"i\":" + std::to_string(i) + "}", FrameKind::Droppable),
                  SendResult::Sent);
    }
    // Ending the queue does not discard what is in it: the writer still sends the waiting frames
    // and only then closes. They are droppable but were queued just now, well within the
    // one-second limit.
    handle.frames.reset();
    // Sending happens on other threads, so wait for the frames. The ASSERT also keeps the indexing
    // below in range.
    ASSERT_TRUE(server.wait_for_frames(5));
    const auto frames = server.frames();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(frames[static_cast<std::size_t>(i)].data, "{\"i\":" + std::to_string(i) + "}");
    }
    // The writer's close reaches the server: our next read sees the end.
    EXPECT_FALSE(read(**c).has_value());
}

struct UrlCase {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* target;
};

class WsUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(WsUrl, SplitsSchemeHostPortAndTarget) {
    const auto parsed = parse_ws_url(GetParam().url);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->tls, GetParam().tls);
    EXPECT_EQ(parsed->host, GetParam().host);
    EXPECT_EQ(parsed->port, GetParam().port);
    EXPECT_EQ(parsed->target, GetParam().target);
}

INSTANTIATE_TEST_SUITE_P(Urls, WsUrl,
                         ::testing::Values(UrlCase{"wss://api.openai.com/v1/realtime?model=m", true,
                                                   "api.openai.com", "443", "/v1/realtime?model=m"},
                                           UrlCase{"ws://127.0.0.1:8080", false, "127.0.0.1", "8080", "/"},
                                           UrlCase{"wss://h?key=abc", true, "h", "443", "/?key=abc"},
                                           UrlCase{"ws://h", false, "h", "80", "/"}),
                         [](const auto& param_info) {
                             return vesk::test::case_name(param_info.param.url, param_info.index);
                         });

// A key the service echoes in its refusal is hidden before the body is cut to length: cut first, a key
// straddling the cut would survive in part.
TEST_F(WsConnectionTest, RefusalBodyIsMaskedBeforeItIsCut) {
    const std::string key = "sk-proj-STRADDLE-0123456789abcdef";
    // The key is 33 characters long and takes offsets 500 to 532 of a 633-character body. The
    // padding has to keep the cut inside that range; if the cut length changes, adjust the 500 or
    // the test no longer covers the straddling case.
    const std::string body = std::string(500, '.') + key + std::string(100, '.');
    WsTestServer server(WsTestServer::recorder(), rejecting(401, body));
    const auto c = connect(server.url(), {{"Authorization", "Bearer " + key}});
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().find("STRADDLE"), std::string::npos) << c.error();
    // A piece cut from the key could keep its prefix without the middle part, so both are searched
    // for.
    EXPECT_EQ(c.error().find("sk-proj"), std::string::npos) << c.error();
    // Shows that the body was reported with the key masked, and not simply left out.
    EXPECT_NE(c.error().find("***"), std::string::npos) << c.error();
}

struct SplitCase {
    const char* name;
    const char* url;
    std::optional<ParsedUrl> expected;
};

// Builds an expected result. The host is given without brackets even for IPv6; the last flag
// records that the address was an IPv6 literal.
ParsedUrl parsed(bool tls, std::string host, std::string port, std::string target, bool ipv6 = false) {
    ParsedUrl out;
    out.tls = tls;
    out.host = std::move(host);
    out.port = std::move(port);
    out.target = std::move(target);
    out.ipv6_literal = ipv6;
    return out;
}

class WsUrlSplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(WsUrlSplitTest, SplitsHostPortAndTarget) {
    const auto got = parse_ws_url(GetParam().url);
    // Besides checking the outcome, this guards the dereferences below: once it passes, `got`
    // being set means `expected` is set too.
    ASSERT_EQ(got.has_value(), GetParam().expected.has_value()) << GetParam().url;
    if (got) {
        EXPECT_EQ(got->tls, GetParam().expected->tls);
        EXPECT_EQ(got->host, GetParam().expected->host);
        EXPECT_EQ(got->port, GetParam().expected->port);
        EXPECT_EQ(got->target, GetParam().expected->target);
        EXPECT_EQ(got->ipv6_literal, GetParam().expected->ipv6_literal);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Urls, WsUrlSplitTest,
    ::testing::Values(
        SplitCase{"HostPathAndQuery", "wss://api.example.com/v1?x=1",
                  parsed(true, "api.example.com", "443", "/v1?x=1")},
        SplitCase{"Ipv4WithPort", "ws://127.0.0.1:8080", parsed(false, "127.0.0.1", "8080", "/")},
        SplitCase{"QueryWithoutPath", "ws://h?q", parsed(false, "h", "80", "/?q")},
        SplitCase{"Ipv6LoopbackWithPort", "ws://[::1]:8080/ws", parsed(false, "::1", "8080", "/ws", true)},
        SplitCase{"Ipv6LoopbackDefaultPort", "wss://[::1]/", parsed(true, "::1", "443", "/", true)},
        SplitCase{"Ipv6WithPortAndPath", "wss://[2001:db8::7]:9443/a",
                  parsed(true, "2001:db8::7", "9443", "/a", true)},
        SplitCase{"UnbracketedIpv6", "ws://::1:80/", std::nullopt},
        SplitCase{"UnclosedBracket", "ws://[::1/", std::nullopt},
        SplitCase{"TextAfterTheBracket", "ws://[::1]x/", std::nullopt},
        SplitCase{"EmptyBrackets", "ws://[]:80/", std::nullopt},
        SplitCase{"EmptyPortAfterTheBrackets", "ws://[::1]:/", std::nullopt},
        SplitCase{"ZoneId", "ws://[::1%eth0]/", std::nullopt},
        SplitCase{"PortPastTheLimit", "ws://h:123456/", std::nullopt}),
    vesk::test::name_field);

TEST_F(WsConnectionTest, Ipv6LoopbackOriginConnectsWithABracketedHostHeader) {
    WsTestServer server(replier());
    // Listens on the IPv6 loopback and passes the traffic on to the test server, so the client
    // really dials `[::1]`.
    test::FreezingProxy v6(server.port(), test::FreezingProxy::Listen::Ipv6Loopback);
    auto c = connect("ws://[::1]:" + std::to_string(v6.port()) + "/v6");
    ASSERT_TRUE(c.has_value()) << c.error();
    ASSERT_TRUE(send(**c, "ola"));
    const auto reply = read(**c);
    ASSERT_TRUE(reply.has_value()) << (*c)->last_error();
    EXPECT_EQ(reply->data, "{\"echo\":\"ola\"}");
    close(**c);
    ASSERT_EQ(server.requests().size(), 1u);
    // The header names the proxy's port, since that is the address the client dialled, and puts
    // back the brackets that the parsed host does not carry.
    EXPECT_EQ(server.requests()[0].headers.at("host"), "[::1]:" + std::to_string(v6.port()));
}

}  // namespace
}  // namespace vesk::engines
