/*
 * Opens a WebSocket connection to a service and takes it as far as the acknowledgement. open()
 * connects, sends the configuration and then starts the reader, which turns incoming messages into
 * queue items and finishes with one telling how the connection ended. open() passes those items to
 * the handshake's callbacks until one gives a verdict or the deadline passes. The reader and the
 * ServiceConnection share the socket, and the destructor closes it unless it was moved out before.
 */
#include "engines/service_connection.h"

#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engines/service_message.h"

namespace vesk::engines {
namespace {

using namespace asio::experimental::awaitable_operators;

// The connection helper's own deadline stays behind ours, so reaching ours is always TimedOut.
constexpr std::chrono::milliseconds kHelperSlack{1'000};

// Meant for after read() has returned nothing; a connection still marked Open at that point is
// reported as Failed with its last error.
ServiceFrame end_of(const WsConnection& connection) {
    switch (connection.read_end()) {
        case WsConnection::ReadEnd::CloseFrame:
            return {ServiceFrame::Kind::CloseFrame, {}, connection.close_reason()};
        case WsConnection::ReadEnd::Dropped:
            return {ServiceFrame::Kind::Dropped, {}, {}};
        case WsConnection::ReadEnd::Open:
        case WsConnection::ReadEnd::Failed:
            break;
    }
    return {ServiceFrame::Kind::Failed, {}, connection.last_error()};
}

EngineError ended_before_ack(const ServiceHandshake& handshake, const ServiceFrame& end) {
    switch (end.kind) {
        case ServiceFrame::Kind::CloseFrame:
            return handshake.on_close_frame(end.text);
        case ServiceFrame::Kind::Dropped:
        // The caller passes end items only, so Message is here just to complete the switch.
        case ServiceFrame::Kind::Message:
            break;
        case ServiceFrame::Kind::Failed:
            return handshake.on_failure(end.text);
    }
    return handshake.on_connection_end();
}

}  // namespace

asio::awaitable<void> read_service_frames(std::shared_ptr<WsConnection> connection,
                                          Sender<ServiceFrame> out) {
    while (auto received = co_await connection->read()) {
        auto message = read_service_message(*received);
        if (!message) {
            continue;
        }
        ServiceFrame item(ServiceFrame::Kind::Message, std::move(*message), {});
        // A false result means the receiving side is gone, so no end item is sent either.
        if (!co_await out.send(std::move(item))) {
            co_return;
        }
    }
    co_await out.send(end_of(*connection));
}

asio::awaitable<std::expected<ServiceConnection, EngineError>> ServiceConnection::open(
    WsConnectOptions options, std::chrono::milliseconds timeout, ServiceHandshake handshake) {
    const auto ex = co_await asio::this_coro::executor;
    options.timeout = timeout + kHelperSlack;
    asio::steady_timer deadline(ex, timeout);
    // Whichever finishes first cancels the other; index 1 is the timer. With a timeout of 5000 ms
    // the helper gets 6000, so the timer fires first.
    auto connected =
        co_await (WsConnection::connect(std::move(options)) || deadline.async_wait(asio::use_awaitable));
    if (connected.index() == 1) {
        co_return std::unexpected(EngineError::timed_out());
    }
    auto& socket = std::get<0>(connected);
    if (!socket) {
        co_return std::unexpected(handshake.on_failure(socket.error()));
    }

    auto [frames_tx, frames_rx] = make_queue<ServiceFrame>(kServiceReaderCapacity);
    // Owns the socket from here on: an early return (or the caller giving up) closes it.
    ServiceConnection opening(ex, *socket, std::move(frames_rx));
    if (!co_await (*socket)->send_text(std::move(handshake.configuration))) {
        co_return std::unexpected(handshake.on_failure((*socket)->last_error()));
    }
    // Started only once the configuration is sent, with its own reference to the socket. Frames it
    // reads wait in the queue that `opening` holds.
    asio::co_spawn(ex, read_service_frames(*socket, std::move(frames_tx)), asio::detached);

    // Connecting may have used 4 s of a 5 s timeout; the acknowledgement still gets the full 5.
    // Set outside the loop so that other messages cannot extend it.
    deadline.expires_after(timeout);
    for (;;) {
        // Should the timer win just as a frame arrives, losing that frame is harmless: the
        // connection is given up anyway.
        auto woke = co_await (opening.frames_.receive() || deadline.async_wait(asio::use_awaitable));
        if (woke.index() == 1) {
            co_return std::unexpected(EngineError::timed_out());
        }
        auto& frame = std::get<0>(woke);
        if (!frame) {
            co_return std::unexpected(handshake.on_connection_end());
        }
        if (frame->is_end()) {
            co_return std::unexpected(ended_before_ack(handshake, *frame));
        }
        // Messages judged here are consumed; the session later receives only those that follow the
        // acknowledgement.
        auto verdict = handshake.on_message(frame->message);
        if (verdict.step == AckStep::Failed) {
            co_return std::unexpected(std::move(verdict.error));
        }
        if (verdict.step == AckStep::Ready) {
            // The move empties the local's socket_, so its destructor does not close the
            // connection being returned.
            co_return std::move(opening);
        }
    }
}

ServiceConnection::ServiceConnection(asio::any_io_executor ex, std::shared_ptr<WsConnection> socket,
                                     Receiver<ServiceFrame> frames)
    : ex_(std::move(ex)), socket_(std::move(socket)), frames_(std::move(frames)) {}

// Does nothing after a move or take_socket(), both of which leave socket_ null. A destructor
// cannot wait, so the close runs as a detached task.
ServiceConnection::~ServiceConnection() {
    if (!socket_) {
        return;
    }
    // The closing handshake is bounded by the connection's own limit; the reader ends with it.
    asio::co_spawn(
        ex_,
        [](std::shared_ptr<WsConnection> c) -> asio::awaitable<void> {
            co_await c->close();
        }(std::move(socket_)),
        asio::detached);
}

}  // namespace vesk::engines
