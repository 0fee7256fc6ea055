// The HTTPS client over WinHTTP against a scripted plain server on 127.0.0.1: what the jobs (minutes,
// voices, account, update) rely on. The server writes raw HTTP, so a test controls every byte and pause.
#include "common/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

namespace vesk::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// One connection's request (head and body as received) and a way to answer it.
class Exchange {
  public:
    // Both ends of the exchange live on the server thread. The socket is a local of one pass of
    // serve(), so an Exchange must not be kept after the handler returns.
    Exchange(tcp::socket& socket, std::string request) : socket_(socket), request_(std::move(request)) {}
    const std::string& request() const { return request_; }
    void write(std::string_view bytes) {
        // A client that timed out, was cancelled or hit its body limit may have closed its end
        // already. The throwing overload would then let an exception escape the server thread and
        // end the process.
        boost::system::error_code ignored;
        asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ignored);
    }

  private:
    tcp::socket& socket_;
    std::string request_;
};

// Runs the handler on its own thread, so what a handler shares with the test body needs
// synchronising. A slow handler also holds up later connections, which wait in the listen backlog.
class RawHttpServer {
  public:
    using Handler = std::function<void(Exchange&)>;

    // Port 0 lets the system pick a free port. The acceptor is already listening when the
    // constructor returns, so url() works at once and an early client just waits for the first
    // accept.
    explicit RawHttpServer(Handler handler)
        : handler_(std::move(handler)),
          acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~RawHttpServer() {
        // Must be set before the poke. Otherwise serve() could take the poke for a client and wait
        // for a request head that never comes, while join() waits for serve().
        stopping_ = true;
        // A connection of our own wakes the blocked accept.
        tcp::socket poke(io_);
        boost::system::error_code ignored;
        poke.connect(acceptor_.local_endpoint(), ignored);
        // Also waits for a handler that is still sleeping, and for connections queued ahead of the
        // poke to be picked up. The members serve() uses are destroyed only after this.
        thread_.join();
    }

    std::string url(std::string_view path = "/") const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + std::string(path);
    }
    // Returns a copy, because the server thread may append while the test looks at the result.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    // One connection at a time, closed after its answer: the client sees every answer end.
    void serve() {
        while (!stopping_) {
            tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (ec || stopping_) {
                continue;
            }
            asio::streambuf buffer;
            // Returns the size of the head including the blank line, but the buffer may already
            // hold part of the body. That is why the whole buffer is copied below and the loop
            // counts from head.
            const std::size_t head = asio::read_until(socket, buffer, "\r\n\r\n", ec);
            if (ec) {
                continue;
            }
            std::string request(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
            const auto length_at = request.find("Content-Length: ");
            // A match past the head is body text, not a header. Without the header, only the body
            // bytes that came along with the head are recorded.
            if (length_at != std::string::npos && length_at < head) {
                // 16 is the length of "Content-Length: ", and stoul stops at the line end. The
                // body {"usados":3} gives 12, so reading goes on until the request holds head + 12
                // bytes.
                const std::size_t length = std::stoul(request.substr(length_at + 16));
                while (request.size() < head + length) {
                    std::array<char, 4096> more{};
                    const std::size_t n = socket.read_some(asio::buffer(more), ec);
                    if (ec) {
                        // A request cut short is still recorded and still reaches the handler.
                        break;
                    }
                    request.append(more.data(), n);
                }
            }
            {
                // Recorded before the handler runs, so a test that has its answer finds the
                // request in requests(). The lock is released first, so a sleeping handler does
                // not block that call.
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            Exchange exchange(socket, std::move(request));
            handler_(exchange);
            socket.shutdown(tcp::socket::shutdown_both, ec);
        }
    }

    Handler handler_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    // Declared last and started in the constructor body, so every member serve() touches exists
    // before the thread does.
    std::thread thread_;
};

// The length counts bytes, so "aqui" announces 4.
std::string answer(int status, std::string_view body, std::string_view type = "application/json") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + std::string(type) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           std::string(body);
}

Request get(std::string url) {
    Request request;
    request.url = std::move(url);
    request.timeout = 10s;
    return request;
}

TEST(WinHttpClient, SendsMethodHeadersAndBodyAndReturnsTheAnswer) {
    RawHttpServer server([](Exchange& e) { e.write(answer(201, "{\"ok\":true}")); });
    Request request = get(server.url("/v1/minutes?x=1"));
    request.method = "POST";
    request.headers = {{"Authorization", "Bearer sk-test"}, {"Content-Type", "application/json"}};
    request.body = "{\"usados\":3}";
    const auto response = perform(request);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, "{\"ok\":true}");
    EXPECT_EQ(response->content_type, "application/json");
    // {"ok":true} is 11 bytes long, the length answer() announced.
    EXPECT_EQ(response->content_length, 11u);

    const auto received = server.requests();
    // Exactly one request also shows that the client did not send the POST twice.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0].starts_with("POST /v1/minutes?x=1 HTTP/1.1\r\n")) << received[0];
    EXPECT_NE(received[0].find("Authorization: Bearer sk-test\r\n"), std::string::npos) << received[0];
    EXPECT_TRUE(received[0].ends_with("\r\n\r\n{\"usados\":3}")) << received[0];
}

TEST(WinHttpClient, ErrorStatusesAndRedirectsAreAnswersUnlessAskedToFollow) {
    RawHttpServer server([&](Exchange& e) {
        // The space after the path ends the request target, so only the exact path matches. The
        // relative Location has to be resolved against the server's own address and port.
        if (e.request().starts_with("GET /moved ")) {
            e.write(
                "HTTP/1.1 302 Found\r\nLocation: /here\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        } else if (e.request().starts_with("GET /here ")) {
            e.write(answer(200, "aqui"));
        } else {
            e.write(answer(503, "{\"error\":\"ocupado\"}"));
        }
    });
    const auto busy = perform(get(server.url("/busy")));
    ASSERT_TRUE(busy.has_value()) << busy.error().message;
    EXPECT_EQ(busy->status, 503);
    EXPECT_EQ(busy->body, "{\"error\":\"ocupado\"}");

    const auto kept = perform(get(server.url("/moved")));
    ASSERT_TRUE(kept.has_value()) << kept.error().message;
    EXPECT_EQ(kept->status, 302);

    Request follow = get(server.url("/moved"));
    follow.follow_redirects = true;
    const auto followed = perform(follow);
    ASSERT_TRUE(followed.has_value()) << followed.error().message;
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->body, "aqui");
}

TEST(WinHttpClient, StallsEndAsTimeoutOrCancelAndNothingListeningIsAConnectError) {
    // The handler never answers and outlasts both the 300 ms timeout and the 200 ms cancel, so the
    // client has to give up by itself.
    RawHttpServer server([](Exchange&) { std::this_thread::sleep_for(1500ms); });
    Request slow = get(server.url());
    slow.timeout = 300ms;
    const auto timed_out = perform(slow);
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().kind, TransportError::Kind::Timeout) << timed_out.error().message;

    std::atomic<bool> cancel{false};
    Request cancelled = get(server.url());
    // The request holds only a pointer, so the flag must outlive perform(). The timeout stays at
    // 10 s and cannot be what ends this call.
    cancelled.cancel = &cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        cancel = true;
    });
    const auto stopped = perform(cancelled);
    // Joined before the assertion, which returns from the test on failure. Destroying a thread
    // that is still joinable would end the process.
    canceller.join();
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().kind, TransportError::Kind::Cancelled) << stopped.error().message;

    std::string gone_url;
    {
        // Lives just long enough to be given a port. Once it is destroyed nothing listens there,
        // so the connection is refused.
        RawHttpServer gone([](Exchange&) {});
        gone_url = gone.url();
    }
    const auto refused = perform(get(gone_url));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, TransportError::Kind::Connect) << refused.error().message;
}

struct BodyLimitCase {
    const char* what;
    // Each header line brings its own line end, so an empty head still leaves a well-formed
    // answer.
    std::string head;  // after the status line
    std::string body;
};

class WinHttpBodyLimit : public ::testing::TestWithParam<BodyLimitCase> {};

TEST_P(WinHttpBodyLimit, EndsAnAnswerPastTheLimit) {
    RawHttpServer server([](Exchange& e) {
        e.write("HTTP/1.1 200 OK\r\n" + GetParam().head + "Connection: close\r\n\r\n");
        e.write(GetParam().body);
    });
    Request request = get(server.url());
    // Every case exceeds this: 5000 bytes in the first two, and 1024 in the first chunk alone of
    // the third.
    request.max_body_bytes = 1000;
    // The callback accepts all data, so only the limit can end the transfer. The same answer is
    // then requested through perform(), which collects the body itself.
    const auto streamed =
        perform_streaming(request, StreamCallbacks{{}, [](std::string_view) { return true; }});
    ASSERT_FALSE(streamed.has_value());
    EXPECT_EQ(streamed.error().kind, TransportError::Kind::TooLarge) << streamed.error().message;
    const auto whole = perform(request);
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(whole.error().kind, TransportError::Kind::TooLarge) << whole.error().message;
}

// The first case can be refused from its header. The second has no length and ends with the
// connection, and the third gives chunk sizes in hexadecimal, where 400 is 1024, so those two must
// be counted as they arrive.
INSTANTIATE_TEST_SUITE_P(Cases, WinHttpBodyLimit,
                         ::testing::Values(BodyLimitCase{"announced", "Content-Length: 5000\r\n",
                                                         std::string(5000, 'a')},
                                           BodyLimitCase{"unannounced", "", std::string(5000, 'a')},
                                           BodyLimitCase{"chunked", "Transfer-Encoding: chunked\r\n",
                                                         "400\r\n" + std::string(1024, 'a') + "\r\n400\r\n" +
                                                             std::string(1024, 'a') + "\r\n0\r\n\r\n"}),
                         [](const auto& param_info) { return std::string(param_info.param.what); });

TEST(WinHttpClient, StreamingDeliversTheHeadThenEveryPieceInOrder) {
    RawHttpServer server([](Exchange& e) {
        e.write(
            "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: 12\r\nConnection: close\r\n\r\n");
        // Three pieces of 4 bytes make up the announced 12. The pauses make it likely that they
        // arrive separately.
        for (const char* piece : {"abcd", "efgh", "ijkl"}) {
            e.write(piece);
            std::this_thread::sleep_for(50ms);
        }
    });
    std::vector<std::string> events;
    StreamCallbacks callbacks;
    callbacks.on_start = [&](const Response& head) {
        events.push_back("start " + std::to_string(head.status) + " " + head.content_type + " " +
                         std::to_string(head.content_length.value_or(0)));
    };
    std::string data;
    callbacks.on_data = [&](std::string_view chunk) {
        // Holds only when the head is the sole event so far. Later pieces add no event, so the
        // expected list does not depend on how the transport splits the body.
        if (events.size() == 1) {
            events.push_back("data");
        }
        data.append(chunk);
        return true;
    };
    const auto response = perform_streaming(get(server.url()), callbacks);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    // The bytes went to on_data, so the returned response carries none.
    EXPECT_EQ(response->body, "");
    EXPECT_EQ(data, "abcdefghijkl");
    EXPECT_EQ(events, (std::vector<std::string>{"start 200 audio/mpeg 12", "data"}));

    // on_start stays unset here. A false from on_data ends the transfer with the same error kind
    // as the cancel flag.
    StreamCallbacks refusing;
    refusing.on_data = [](std::string_view) { return false; };
    const auto refused = perform_streaming(get(server.url()), refusing);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, TransportError::Kind::Cancelled) << refused.error().message;
}

}  // namespace
}  // namespace vesk::http
