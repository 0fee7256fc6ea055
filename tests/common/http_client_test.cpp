/*
 * Runs the HTTP client against local test servers and checks both the answers and the kind of
 * error it reports. Small builders make requests, replies and callbacks, so each test shows just
 * what it varies. A status such as 429 counts as an answer, while timeouts, refused connections,
 * TLS failures, cancellation and oversized bodies come back as transport errors with a kind. The
 * TLS tests share a fixture with its own certificates, and streaming, body limits and URL encoding
 * run from tables.
 */
#include "common/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "common/env.h"
#include "support/case_name.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace vesk::http {
namespace {

using test::HttpTestServer;
using namespace std::chrono_literals;

HttpTestServer::Reply reply(int status, std::string body, std::string type = "application/json") {
    HttpTestServer::Reply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(type);
    return r;
}

// The body goes out in pieces with a pause between them; send_length decides whether its total
// size is announced.
HttpTestServer::Reply chunked(std::vector<std::string> chunks, bool send_length,
                              std::chrono::milliseconds delay) {
    HttpTestServer::Reply r;
    r.content_type = "application/octet-stream";
    r.chunks = std::move(chunks);
    r.send_length = send_length;
    r.chunk_delay = delay;
    return r;
}

// The request keeps only a pointer to the cancel flag, so the flag must outlive the transfer. Null
// means that the caller has no way to cancel.
Request get(std::string url, std::chrono::milliseconds timeout = 30s,
            const std::atomic<bool>* cancel = nullptr) {
    Request r;
    r.url = std::move(url);
    r.timeout = timeout;
    r.cancel = cancel;
    return r;
}

// The data callback comes first because every caller needs one; without on_start the head is
// simply not reported. Returning false from on_data ends the transfer.
StreamCallbacks sink(std::function<bool(std::string_view)> on_data,
                     std::function<void(const Response&)> on_start = nullptr) {
    StreamCallbacks callbacks;
    callbacks.on_start = std::move(on_start);
    callbacks.on_data = std::move(on_data);
    return callbacks;
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReturnsTheAnswer) {
    HttpTestServer server(
        [](const HttpTestServer::Request& r) { return reply(201, "got " + r.body, "text/plain"); });
    Request post = get(server.origin() + "/v1/thing?x=1");
    post.method = "POST";
    post.headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}};
    post.body = R"({"a":1})";
    const auto answer = perform(post);
    // The assertion guards the dereferences below and prints the transport error if there was one.
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->status, 201);
    EXPECT_EQ(answer->body, R"(got {"a":1})");
    EXPECT_EQ(answer->content_type, "text/plain");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].method, "POST");
    // The server hands over the path and the query separately, so "?x=1" shows up in params and
    // not here.
    EXPECT_EQ(seen[0].path, "/v1/thing");
    EXPECT_EQ(seen[0].params.at("x"), "1");
    EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer k");
    // An "Expect: 100-continue" header would make the client wait for an interim answer before
    // sending the body.
    EXPECT_EQ(seen[0].headers.count("expect"), 0U);
}

TEST(HttpClient, ErrorStatusesAreAnswersNotTransportErrors) {
    HttpTestServer server([](const HttpTestServer::Request&) { return reply(429, "{}"); });
    const auto answer = perform(get(server.origin() + "/"));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 429);
}

TEST(HttpClient, StallPastTheTimeoutIsATimeout) {
    // The handler needs the server that is still being constructed, so it captures this pointer by
    // reference and sees the value set afterwards. It must be set before the first request, or the
    // handler would dereference null.
    HttpTestServer* self = nullptr;
    HttpTestServer server([&self](const HttpTestServer::Request&) {
        self->stall(10s);
        return HttpTestServer::Reply{};
    });
    self = &server;
    // The 300 ms limit is far below the 10 s stall, so the timeout has to come first.
    const auto answer = perform(get(server.origin() + "/", 300ms));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, TransportError::Kind::Timeout);
}

TEST(HttpClient, NothingListeningIsAConnectError) {
    int port = 0;
    {
        // Lives just long enough to obtain a port number; once the block ends, nothing of this
        // test listens there.
        HttpTestServer gone([](const HttpTestServer::Request&) { return HttpTestServer::Reply{}; });
        port = gone.port();
    }
    const auto answer = perform(get("http://127.0.0.1:" + std::to_string(port) + "/"));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, TransportError::Kind::Connect);
}

// Member order matters: the certificates are written into dir and the server is built from them,
// so dir must come first and server last.
class HttpClientTls : public ::testing::Test {
  protected:
    test::TempDir dir;
    test::TestCertificates certs = test::make_test_certificates(dir.path());
    HttpTestServer server{[](const HttpTestServer::Request&) { return reply(200, "secure"); },
                          HttpTestServer::Options{certs.server_cert_pem, certs.server_key_pem}};
};

TEST_F(HttpClientTls, TrustsTheAuthorityNamedByTheProcessEnvironment) {
    // The same request without this line is the one that fails in RefusesAnUnknownAuthority.
    test::ScopedCertFile trust(certs.ca_file);
    const auto answer = perform(get(server.origin() + "/"));
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->body, "secure");
}

// An https request never follows a redirect to plain http, however its scheme is written.
TEST_F(HttpClientTls, HttpsInAnyLetterCaseNeverFollowsARedirectToPlainHttp) {
    test::ScopedCertFile trust(certs.ca_file);
    // Atomic because perform blocks this thread while the server answers, so the handler runs on
    // another one.
    std::atomic<int> plain_requests{0};
    HttpTestServer plain([&](const HttpTestServer::Request&) {
        ++plain_requests;
        return reply(200, "em claro");
    });
    HttpTestServer redirecting(
        [&](const HttpTestServer::Request&) {
            auto moved = reply(302, "");
            moved.headers.emplace_back("Location", plain.origin() + "/");
            return moved;
        },
        HttpTestServer::Options{certs.server_cert_pem, certs.server_key_pem});
    // The loop cuts off the first five characters, which is right only if the origin starts with
    // "https".
    ASSERT_TRUE(redirecting.origin().starts_with("https://"));
    for (const std::string scheme : {"https", "HTTPS", "hTTps"}) {
        // Only the scheme's spelling changes: substr(5) leaves the "://" and everything after it.
        Request request = get(scheme + redirecting.origin().substr(5) + "/");
        request.follow_redirects = true;
        const auto answer = perform(request);
        EXPECT_FALSE(answer.has_value()) << scheme;
    }
    // A failed answer alone could also follow a plain request that had already gone out; the count
    // shows that none arrived.
    EXPECT_EQ(plain_requests.load(), 0);
}

// No ScopedCertFile here: the server's certificate is sound in itself but signed by an authority
// the client doesn't know.
TEST_F(HttpClientTls, RefusesAnUnknownAuthority) {
    const auto answer = perform(get(server.origin() + "/"));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, TransportError::Kind::Tls);
}

TEST_F(HttpClientTls, RefusesACertificateForAnotherHost) {
    // The authority is trusted, so the host name is the one thing left to refuse.
    test::ScopedCertFile trust(certs.ca_file);
    // The certificate names "localhost", not the address.
    const auto answer = perform(get("https://127.0.0.1:" + std::to_string(server.port()) + "/"));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, TransportError::Kind::Tls);
}

TEST_F(HttpClientTls, IgnoresAnAuthorityThatOnlyADotEnvFileNamed) {
    env::set_from_dotenv("SSL_CERT_FILE", certs.ca_file.string());
    const auto answer = perform(get(server.origin() + "/"));
    // Cleared before the assertions, because a failing ASSERT returns at once and would leave the
    // variable set for later tests.
    env::unset("SSL_CERT_FILE");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, TransportError::Kind::Tls);
}

// The name is used as the test name, so it must be unique and made of letters and digits.
struct StreamCase {
    const char* name;
    bool send_length;
    std::vector<std::string> chunks;
};

class HttpClientStreaming : public ::testing::TestWithParam<StreamCase> {};

TEST_P(HttpClientStreaming, DeliversEveryPieceInOrderAfterTheHead) {
    const auto& c = GetParam();
    HttpTestServer server(
        [&c](const HttpTestServer::Request&) { return chunked(c.chunks, c.send_length, 5ms); });
    std::string received;
    std::optional<std::uint64_t> length;
    long status = 0;
    // Stays true if the head never arrives, but then status stays 0 and its own check fails.
    bool head_before_data = true;
    const auto answer =
        perform_streaming(get(server.origin() + "/file"), sink(
                                                              [&](std::string_view chunk) {
                                                                  // Pieces are joined because the client may split or
                                                                  // merge what the server sent; only the order and the
                                                                  // total are fixed.
                                                                  received += chunk;
                                                                  return true;
                                                              },
                                                              [&](const Response& head) {
                                                                  status = head.status;
                                                                  length = head.content_length;
                                                                  // Still empty at this point only if no data came
                                                                  // before the head.
                                                                  head_before_data = received.empty();
                                                              }));
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    std::string expected;
    for (const auto& piece : c.chunks) {
        expected += piece;
    }
    EXPECT_EQ(received, expected);
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(head_before_data);
    // The length is known exactly when the server announced it; without it the optional must stay
    // empty rather than hold zero.
    EXPECT_EQ(length.has_value(), c.send_length);
    if (length) {
        EXPECT_EQ(*length, expected.size());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, HttpClientStreaming,
    ::testing::Values(StreamCase{"OneChunkWithLength", true, {"abc"}},
                      StreamCase{"ManyChunksWithLength", true, {"ab", "cd", std::string(70000, 'x')}},
                      StreamCase{"ManyChunksWithoutLength", false, {"ab", "cd", "ef"}}),
    vesk::test::name_field);

TEST(HttpClient, ASinkThatRefusesDataCancelsTheTransfer) {
    HttpTestServer server([](const HttpTestServer::Request&) {
        return chunked({"a", "b", "c"}, true, 20ms);
    });
    int pieces = 0;
    // The first call returns true (1 < 2) and the second false (2 < 2). A final count of 2 shows
    // that the refusal was obeyed and the sink not called again for "c".
    const auto answer =
        perform_streaming(get(server.origin() + "/"), sink([&](std::string_view) { return ++pieces < 2; }));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, TransportError::Kind::Cancelled);
    EXPECT_EQ(pieces, 2);
}

TEST(HttpClient, ACancelFlagEndsAStalledRequest) {
    HttpTestServer* self = nullptr;
    HttpTestServer server([&self](const HttpTestServer::Request&) {
        self->stall(10s);
        return HttpTestServer::Reply{};
    });
    self = &server;
    // Raised before the request starts, so the test needs no second thread. The 5 s timeout is
    // shorter than the 10 s stall, so ignoring the flag would end in Timeout instead of Cancelled.
    std::atomic<bool> cancel{true};
    const auto answer = perform(get(server.origin() + "/", 5s, &cancel));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, TransportError::Kind::Cancelled);
}

// The two flags are independent: whether the size is announced, and whether the body is streamed
// or collected.
struct SizeCase {
    const char* name;
    bool send_length;
    bool streamed;
};

class HttpClientBodyLimit : public ::testing::TestWithParam<SizeCase> {};

// A server may send, or announce, more than the request is for: past the request's limit it ends as too
// large, whether the body is collected or streamed, announced or chunked; exactly the limit still passes.
TEST_P(HttpClientBodyLimit, EndsABodyPastTheLimit) {
    // Shared by reference with the handler; fetch sets it before each request, so one server can
    // send both sizes.
    std::size_t size = 0;
    HttpTestServer server([&](const HttpTestServer::Request&) {
        HttpTestServer::Reply r;
        r.content_type = "application/octet-stream";
        // For 1001 bytes the pieces are 500 and 501. Neither passes the limit alone, so the client
        // has to count across pieces when no length is announced.
        r.chunks = {std::string(size / 2, 'a'), std::string(size - size / 2, 'b')};
        r.send_length = GetParam().send_length;
        return r;
    });
    // Both branches must return the same type, as the lambda's return type is deduced from them.
    const auto fetch = [&](std::size_t bytes) {
        size = bytes;
        Request request = get(server.origin() + "/");
        request.max_body_bytes = 1000;
        if (!GetParam().streamed) {
            return perform(request);
        }
        StreamCallbacks sink;
        // Accepts everything, so only the limit can end the transfer.
        sink.on_data = [](std::string_view) { return true; };
        return perform_streaming(request, sink);
    };
    EXPECT_TRUE(fetch(1000).has_value());
    const auto answer = fetch(1001);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, TransportError::Kind::TooLarge);
    // The number in the message is the request's limit, not the size of the body.
    EXPECT_EQ(answer.error().message, "resposta maior que 1000 bytes");
}

INSTANTIATE_TEST_SUITE_P(Bodies, HttpClientBodyLimit,
                         ::testing::Values(SizeCase{"Announced", true, false},
                                           SizeCase{"Chunked", false, false},
                                           SizeCase{"StreamedAnnounced", true, true},
                                           SizeCase{"StreamedChunked", false, true}),
                         vesk::test::name_field);

struct EncodeCase {
    const char* name;
    std::string_view text;
    std::string_view encoded;
};

class UrlEncode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(UrlEncode, KeepsOnlyUnreservedCharacters) {
    EXPECT_EQ(url_encode(GetParam().text), GetParam().encoded);
}

// A space becomes %20, not a plus sign. Encoding works on bytes: "ç" is C3 A7 in UTF-8 and gives
// two escapes, with upper-case hex digits.
INSTANTIATE_TEST_SUITE_P(Texts, UrlEncode,
                         ::testing::Values(EncodeCase{"Unreserved", "aZ09-_.~", "aZ09-_.~"},
                                           EncodeCase{"SpaceAndReserved", "a b&c=d/e?",
                                                      "a%20b%26c%3Dd%2Fe%3F"},
                                           EncodeCase{"Utf8", "ç", "%C3%A7"}, EncodeCase{"Empty", "", ""}),
                         vesk::test::name_field);

}  // namespace
}  // namespace vesk::http
