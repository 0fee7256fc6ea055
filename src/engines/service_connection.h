#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "engines/engine_error.h"
#include "engines/queue.h"
#include "engines/ws_connection.h"

namespace vesk::engines {

// What the reader of a service connection hands on: a service message, or how the connection ended.
struct ServiceFrame {
    enum class Kind {
        Message,     // `message` holds a JSON object
        CloseFrame,  // the service closed; `text` is its reason (may be empty)
        Dropped,     // the connection ended without a close frame
        Failed,      // a read error or a dead path; `text` says what failed (not masked)
    };

    ServiceFrame() = default;
    ServiceFrame(Kind k, nlohmann::json m, std::string t)
        : kind(k), message(std::move(m)), text(std::move(t)) {}

    bool is_end() const { return kind != Kind::Message; }

    Kind kind = Kind::Dropped;
    nlohmann::json message;
    std::string text;
};

// Room for a burst of service messages while the session is busy delivering events.
inline constexpr std::size_t kServiceReaderCapacity = 64;

// A connection's only reader: skips control frames and anything that is not a JSON object, passes each
// message on, and ends with one item saying how the connection ended. Stops early when `out` is closed.
// Waiting on its queue (never on the socket) lets a session race that wait against timers: cancelling a
// WebSocket read would break the stream.
asio::awaitable<void> read_service_frames(std::shared_ptr<WsConnection> connection, Sender<ServiceFrame> out);

// What the wait for the acknowledgement makes of one service message.
enum class AckStep { Wait, Ready, Failed };
struct AckVerdict {
    AckStep step = AckStep::Wait;
    EngineError error;  // when Failed
};

// A protocol's part in opening a connection: the configuration it sends first, and how it reads what
// comes back until the service acknowledges it. The errors it makes are already masked.
struct ServiceHandshake {
    std::string configuration;
    std::function<AckVerdict(const nlohmann::json& message)> on_message;
    // The service closed before acknowledging, with this reason (may be empty).
    std::function<EngineError(std::string_view reason)> on_close_frame;
    // The connection ended before the acknowledgement without a close frame.
    std::function<EngineError()> on_connection_end;
    // Connecting, sending the configuration or reading failed with this text.
    std::function<EngineError(std::string_view what)> on_failure;
};

// The handshake of a protocol whose readings are the static members of `Protocol` (on_message,
// on_close_frame, on_connection_end, on_failure), masking with `key`.
template <class Protocol>
ServiceHandshake handshake_of(std::string configuration, std::string key) {
    ServiceHandshake handshake;
    handshake.configuration = std::move(configuration);
    handshake.on_message = [key](const nlohmann::json& message) {
        return Protocol::on_message(message, key);
    };
    handshake.on_close_frame = [key](std::string_view reason) {
        return Protocol::on_close_frame(reason, key);
    };
    handshake.on_connection_end = [] { return Protocol::on_connection_end(); };
    handshake.on_failure = [key](std::string_view what) { return Protocol::on_failure(what, key); };
    return handshake;
}

// A connection whose configuration the service acknowledged, its reader already running. Until a session
// takes it over, destroying it closes the connection.
class ServiceConnection {
  public:
    // Connects within `timeout` (TimedOut once it passes), sends the configuration and waits, within a fresh
    // `timeout`, for the acknowledgement; other messages do not restart that wait. Abandoning the awaiting
    // task closes whatever was opened.
    static asio::awaitable<std::expected<ServiceConnection, EngineError>> open(
        WsConnectOptions options, std::chrono::milliseconds timeout, ServiceHandshake handshake);

    ServiceConnection(asio::any_io_executor ex, std::shared_ptr<WsConnection> socket,
                      Receiver<ServiceFrame> frames);
    ServiceConnection(ServiceConnection&& other) noexcept = default;
    ServiceConnection& operator=(ServiceConnection&& other) = delete;
    ServiceConnection(const ServiceConnection&) = delete;
    ServiceConnection& operator=(const ServiceConnection&) = delete;
    ~ServiceConnection();

    // What the reader delivers after the acknowledgement, and the socket, for the session that takes over:
    // from then on ending the connection is the session's job.
    Receiver<ServiceFrame> take_frames() { return std::move(frames_); }
    std::shared_ptr<WsConnection> take_socket() { return std::move(socket_); }

  private:
    asio::any_io_executor ex_;
    std::shared_ptr<WsConnection> socket_;
    Receiver<ServiceFrame> frames_;
};

}  // namespace vesk::engines
