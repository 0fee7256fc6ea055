/*
 * Waits for the browser to come back over TCP: bind() finds a port and leaves a non-blocking
 * acceptor on it, accept_until() polls that acceptor, and the connection it returns reads one line
 * and sends an answer. Listener and connection hold the same io_context through a shared_ptr.
 * read_first_line() runs that context to wait with a time limit, while accepting and sending are
 * synchronous calls that do not need it running.
 */
#include "app/auth/loopback_listener.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <thread>

namespace vesk::app {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// For 0x80000000 the shift gives 0x2000 and the OR 0xE000, port 57344. 0 gives 49152 and
// 0xFFFFFFFF gives 65535, so no input falls outside the range or is cut by the cast.
std::uint16_t callback_port_from(std::uint32_t random) {
    return static_cast<std::uint16_t>((random >> 18) | 0xC000u);
}

// The context is shared: a connection may outlive the listener that accepted it.
struct LoopbackListener::Impl {
    std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
    tcp::acceptor acceptor{*io};
};

// The context comes before the socket, as it does before the acceptor above: members are destroyed
// in reverse order, so the socket closes while its context still exists.
struct LoopbackConnection::Impl {
    std::shared_ptr<asio::io_context> io;
    tcp::socket socket;
};

LoopbackConnection::LoopbackConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LoopbackConnection::LoopbackConnection(LoopbackConnection&&) noexcept = default;
LoopbackConnection::~LoopbackConnection() = default;

std::expected<LoopbackConnection::LineRead, std::string> LoopbackConnection::read_first_line(
    std::chrono::steady_clock::time_point deadline) {
    std::string buffer;
    char chunk[8192];
    asio::io_context& io = *impl_->io;
    // Each read asks for at most the room left, so a peer that sends no newline fills 8192 bytes
    // and the loop ends. The time left is worked out anew each round, so a slow trickle does not
    // extend the deadline.
    while (buffer.size() < sizeof chunk && buffer.find('\n') == std::string::npos) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            return LineRead{{}, true};
        }
        bool done = false;
        boost::system::error_code error;
        std::size_t got = 0;
        impl_->socket.async_read_some(asio::buffer(chunk, sizeof chunk - buffer.size()),
                                      [&](boost::system::error_code ec, std::size_t n) {
                                          done = true;
                                          error = ec;
                                          got = n;
                                      });
        // A run that ends for lack of work leaves the context stopped; without restart() the next
        // one would return at once, before the handler is called.
        io.restart();
        io.run_for(left);
        if (!done) {
            // The handler refers to these locals. cancel() merely queues its call, so the context
            // must run until it has been made, before the function returns.
            impl_->socket.cancel();
            io.restart();
            io.run();
            return LineRead{{}, true};
        }
        // End of stream is not an error: what came so far counts as the line, empty if nothing
        // came.
        if (error == asio::error::eof) {
            break;
        }
        if (error) {
            return std::unexpected(error.message());
        }
        buffer.append(chunk, got);
    }
    std::string line = buffer.substr(0, buffer.find('\n'));
    if (line.ends_with('\r')) {
        line.pop_back();
    }
    return LineRead{std::move(line), false};
}

void LoopbackConnection::send_all(std::string_view data) {
    boost::system::error_code ignored;
    asio::write(impl_->socket, asio::buffer(data.data(), data.size()), ignored);
}

LoopbackListener::LoopbackListener(std::unique_ptr<Impl> impl, std::uint16_t port)
    : impl_(std::move(impl)), port_(port) {}
LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept = default;
LoopbackListener::~LoopbackListener() = default;

std::expected<LoopbackListener, std::string> LoopbackListener::bind(const RandomSource& random) {
    for (int attempt = 0; attempt < kTries; ++attempt) {
        auto impl = std::make_unique<Impl>();
        boost::system::error_code ec;
        const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), callback_port_from(random()));
        // A failed open() ends the search, while a failure to bind, listen or go non-blocking
        // moves on to a new acceptor and another random port.
        impl->acceptor.open(endpoint.protocol(), ec);
        if (ec) {
            return std::unexpected(ec.message());
        }
        // Windows would otherwise let another program bind the same port over ours.
#ifdef _WIN32
        impl->acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true),
                                  ec);
#endif
        if (!impl->acceptor.bind(endpoint, ec) && !impl->acceptor.listen(16, ec) &&
            !impl->acceptor.non_blocking(true, ec)) {
            const std::uint16_t port = impl->acceptor.local_endpoint(ec).port();
            return LoopbackListener(std::move(impl), port);
        }
    }
    return std::unexpected(std::string("nenhuma porta livre para o callback"));
}

std::expected<LoopbackConnection, std::string> LoopbackListener::accept_until(
    std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* cancel) const {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket(*impl_->io);
        // Accepting comes before the time check, so a connection already queued is taken even
        // after the deadline.
        impl_->acceptor.accept(socket, ec);
        if (!ec) {
            // Reads below wait through the context; the accepted socket may inherit non-blocking mode.
            socket.non_blocking(false, ec);
            return LoopbackConnection(std::make_unique<LoopbackConnection::Impl>(
                LoopbackConnection::Impl{impl_->io, std::move(socket)}));
        }
        if (ec != asio::error::would_block && ec != asio::error::try_again &&
            ec != asio::error::interrupted && ec != asio::error::connection_aborted) {
            return std::unexpected(ec.message());
        }
        if (std::chrono::steady_clock::now() >= deadline || (cancel != nullptr && cancel->load())) {
            return std::unexpected(std::string("o login não foi concluído a tempo"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace vesk::app
