/*
 * Accepts WebSocket connections on the loopback address and runs the test's handler on each, with
 * blocking calls and one thread per connection. A connection passes from accept_loop to serve,
 * which adds TLS if configured, and on to converse, which records the HTTP request and then
 * rejects it or upgrades it and hands a session to the handler. Requests and frames land in lists
 * under one mutex, which the test's thread copies or waits on. Stopping shuts the sockets down, so
 * that blocked calls return and the threads can be joined.
 */
#include "support/ws_test_server.h"

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
// No OpenSSL for the Windows build: its tests put a TLS terminator in front of a plain server
// (support/win/tls_terminator.h).
#ifndef _WIN32
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#define VESK_TEST_SERVER_TLS 1
#endif

namespace vesk::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
#ifdef VESK_TEST_SERVER_TLS
namespace ssl = asio::ssl;
#endif
using NativeSocket = tcp::socket::native_handle_type;

// Wakes whatever blocks on the socket, from any thread.
void shut_down(NativeSocket socket) {
#ifdef _WIN32
    ::shutdown(socket, SD_BOTH);
#else
    ::shutdown(socket, SHUT_RDWR);
#endif
}

struct WsTestServer::Impl {
    Handler handler;
    Options options;
    // No thread runs this context, since the sockets use only blocking calls. It is declared
    // before the acceptor because the acceptor is built on it and must be destroyed first.
    asio::io_context io;
#ifdef VESK_TEST_SERVER_TLS
    // Null means plain TCP. It is set before the accept thread starts and not changed afterwards,
    // so serve and url read it without the mutex.
    std::unique_ptr<ssl::context> tls;
#endif
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::thread accept_thread;
    std::atomic<bool> stopping{false};

    mutable std::mutex mutex;
    mutable std::condition_variable frames_cv;
    std::vector<std::thread> threads;  // guarded by mutex
    std::vector<NativeSocket> open_sockets;  // guarded by mutex; shut down on stop
    std::vector<Request> requests;     // guarded by mutex
    std::vector<Frame> frames;         // guarded by mutex
    std::size_t connections = 0;       // guarded by mutex

    void record(Frame frame) {
        {
            std::lock_guard lock(mutex);
            frames.push_back(std::move(frame));
        }
        // Notifying after the lock is released lets a woken wait_for_frames take the mutex at
        // once.
        frames_cv.notify_all();
    }

    void accept_loop() {
        for (;;) {
            tcp::socket socket(io);
            boost::system::error_code ec;
            acceptor.accept(socket, ec);
            // Tested before ec because stopping makes accept fail or, on Windows, succeed with the
            // server's own wake-up connection, which must not be counted or served.
            if (stopping) {
                return;
            }
            if (ec) {
                continue;
            }
            std::lock_guard lock(mutex);
            // Counts accepted TCP connections, including those whose TLS handshake fails or whose
            // request is rejected later.
            ++connections;
            // Listed before the thread starts, so serve finds the handle when it erases it. Moving
            // the socket into the thread keeps the same native handle.
            open_sockets.push_back(socket.native_handle());
            threads.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
        }
    }

    // Holds references to objects on converse's stack, so a handler must not keep the session
    // after it returns.
    template <class Stream>
    class StreamSession : public Session {
      public:
        StreamSession(Impl& impl, Stream& ws, Request request, std::function<void()> drop)
            : impl_(impl), ws_(ws), request_(std::move(request)), drop_(std::move(drop)) {}

        const Request& request() const override { return request_; }
        std::optional<Frame> read() override {
            beast::flat_buffer buffer;
            boost::system::error_code ec;
            ws_.read(buffer, ec);
            if (ec) {
                return std::nullopt;
            }
            Frame frame{ws_.got_text(), beast::buffers_to_string(buffer.data())};
            // Recorded before the handler sees it, so a client that gets a reply to a frame can
            // already find that frame in frames().
            impl_.record(frame);
            return frame;
        }
        bool send_text(std::string_view text) override { return write(true, text); }
        bool send_binary(std::string_view bytes) override { return write(false, bytes); }
        void close(std::string_view reason = {}) override {
            close_with(websocket::close_code::normal, reason);
        }
        void close_with(std::uint16_t code, std::string_view reason) override {
            boost::system::error_code ec;
            // Blocks until the client answers the close or the connection fails. Data frames that
            // arrive meanwhile are discarded and not recorded. The error is dropped because the
            // client may already be gone.
            ws_.close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), ec);
        }
        // Only shuts the socket down. serve still closes it after the handler returns, so a later
        // read or send fails instead of using a closed handle.
        void drop() override { drop_(); }

      private:
        bool write(bool text, std::string_view data) {
            boost::system::error_code ec;
            // The type has to be set before the write, as it applies to the message that write
            // starts.
            ws_.text(text);
            ws_.write(asio::buffer(data.data(), data.size()), ec);
            return !ec;
        }

        Impl& impl_;
        Stream& ws_;
        Request request_;
        std::function<void()> drop_;
    };

    template <class NextLayer>
    void converse(NextLayer& next, NativeSocket fd) {
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        boost::system::error_code ec;
        http::read(next, buffer, req, ec);
        if (ec) {
            return;
        }
        Request request;
        request.target = std::string(req.target());
        for (const auto& field : req) {
            std::string name(field.name_string());
            for (auto& c : name) {
                // The cast to unsigned char is needed because tolower is undefined for negative
                // values. "Authorization" is stored as "authorization".
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            // When a header is repeated, the last value wins.
            request.headers[name] = std::string(field.value());
        }
        {
            std::lock_guard lock(mutex);
            // Done before any answer goes out, so a client that has its answer, even a rejection,
            // can rely on requests() holding its request.
            requests.push_back(request);
        }
        if (options.reject_status != 0) {
            http::response<http::string_body> res{static_cast<http::status>(options.reject_status),
                                                  req.version()};
            res.set(http::field::content_type, "application/json");
            res.body() = options.reject_body;
            // Sets Content-Length from the body, so it must come after the body is assigned.
            res.prepare_payload();
            http::write(next, res, ec);
            return;
        }
        // Wraps the stream by reference, because serve owns the socket and still has to close it.
        websocket::stream<NextLayer&> ws(next);
        // Takes the request already read above; a plain accept would wait for a second one.
        ws.accept(req, ec);
        if (ec) {
            return;
        }
        StreamSession<websocket::stream<NextLayer&>> session(*this, ws, std::move(request),
                                                             [fd] { shut_down(fd); });
        // Connections share this one handler and may call it at the same time, so state it
        // captures needs its own guard. An exception that leaves it ends the process.
        handler(session);
    }

    void serve(tcp::socket socket) {
        const NativeSocket fd = socket.native_handle();
#ifdef VESK_TEST_SERVER_TLS
        if (tls) {
            ssl::stream<tcp::socket&> stream(socket, *tls);
            boost::system::error_code ec;
            stream.handshake(ssl::stream_base::server, ec);
            if (!ec) {
                converse(stream, fd);
            }
        } else {
            converse(socket, fd);
        }
#else
        converse(socket, fd);
#endif
        // Erasing and closing happen under one lock. Otherwise the destructor could shut down a
        // handle that the system had already given to another socket.
        std::lock_guard lock(mutex);
        std::erase(open_sockets, fd);
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
};

WsTestServer::WsTestServer(Handler handler) : WsTestServer(std::move(handler), Options()) {}

WsTestServer::WsTestServer(Handler handler, Options options) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    impl_->options = std::move(options);
    if (!impl_->options.cert_pem.empty()) {
#ifdef VESK_TEST_SERVER_TLS
        impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
        impl_->tls->use_certificate_chain(asio::buffer(impl_->options.cert_pem));
        impl_->tls->use_private_key(asio::buffer(impl_->options.key_pem), ssl::context::pem);
#else
        throw std::logic_error("no TLS here: put a TLS terminator in front of the plain server");
#endif
    }
    // Port 0 lets the system pick a free port, which is read back after the bind.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    // Started last, because the thread reads the handler, options and TLS context without a lock.
    // The socket already listens, so clients can connect as soon as the constructor returns.
    impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

WsTestServer::~WsTestServer() {
    // Must be set before the wake-up, or the accept loop would take it for an ordinary error or
    // client and go on.
    impl_->stopping = true;
    // Wakes the blocked accept and every blocked read.
#ifdef _WIN32
    // Winsock's shutdown leaves a blocked accept waiting: a connection of our own wakes it.
    {
        tcp::socket poke(impl_->io);
        boost::system::error_code ignored;
        poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ignored);
    }
#else
    shut_down(impl_->acceptor.native_handle());
#endif
    // Joined first, so that no new socket or thread can be added while the lists are handled
    // below.
    impl_->accept_thread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->mutex);
        for (const auto& fd : impl_->open_sockets) {
            shut_down(fd);
        }
        // Moved out so that the joins run without the mutex. Each serve takes it before ending, so
        // joining under the lock would deadlock.
        threads = std::move(impl_->threads);
    }
    for (auto& t : threads) {
        t.join();
    }
}

std::uint16_t WsTestServer::port() const {
    return impl_->port;
}

std::string WsTestServer::url(std::string_view target, std::string_view host) const {
#ifdef VESK_TEST_SERVER_TLS
    const bool tls = impl_->tls != nullptr;
#else
    const bool tls = false;
#endif
    return std::string(tls ? "wss://" : "ws://") + std::string(host) + ":" + std::to_string(impl_->port) +
           std::string(target);
}

std::vector<WsTestServer::Request> WsTestServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::vector<WsTestServer::Frame> WsTestServer::frames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->frames;
}

std::size_t WsTestServer::connection_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections;
}

bool WsTestServer::wait_for_frames(std::size_t count, int timeout_ms) const {
    std::unique_lock lock(impl_->mutex);
    // The count covers the server's whole life and all connections, so frames that came before the
    // call count too.
    return impl_->frames_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                     [&] { return impl_->frames.size() >= count; });
}

WsTestServer::Handler WsTestServer::recorder() {
    return [](Session& session) {
        // The body is empty because read itself records each frame; the loop ends at the first
        // nullopt.
        while (session.read()) {
        }
    };
}

}  // namespace vesk::test
