#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engines/service_message.h"
#include "engines/session_writer.h"
#include "engines/ws_liveness.h"

namespace vesk::engines {

struct WsConnectOptions {
    // "wss://host[:port]/path?query" (or "ws://" for local test services).
    std::string url;
    // Extra request headers of the opening handshake (for example the API key).
    std::vector<std::pair<std::string, std::string>> headers;
    // Covers resolving, connecting, the TLS and the WebSocket handshakes.
    std::chrono::milliseconds timeout{std::chrono::seconds(10)};
    // Once open: the idle timeout with its pings, the write deadline and the closing handshake's limit.
    WsLiveness liveness;
};

// The largest message read: the services' biggest (a few seconds of audio in Base64) with a wide margin;
// anything larger ends the connection instead of growing the buffer.
inline constexpr std::size_t kMaxMessageBytes = 4 * 1024 * 1024;

// A client WebSocket connection over TLS with the server's certificate and host name verified against the
// system's trusted authorities: Beast + OpenSSL on Linux (`SSL_CERT_FILE` / `SSL_CERT_DIR` are honoured, so
// tests can trust a test authority), WinHTTP on Windows (the system's store, the user's ROOT store
// included). One task may read while another writes; each operation runs on the
// connection's own strand. Cancelling a read breaks a WebSocket stream, so give the connection one reader
// task that feeds a queue and wait on that queue instead.
//
// A connection never hangs: nothing received within the idle timeout (pings go out meanwhile on Linux;
// WinHTTP cannot send one, so there the services' own traffic must fill the gap), a write
// pending past its deadline, or a closing handshake past its limit closes the socket, and every pending
// read and write then ends with the reason in last_error().
class WsConnection : public FrameSink {
  public:
    // Connects and completes the handshakes. The error text says what failed (never a header value).
    static asio::awaitable<std::expected<std::shared_ptr<WsConnection>, std::string>> connect(
        WsConnectOptions options);

    ~WsConnection() override;
    WsConnection(const WsConnection&) = delete;
    WsConnection& operator=(const WsConnection&) = delete;

    // The next message; nullopt once the connection is closed or broken (see last_error()).
    asio::awaitable<std::optional<WsMessage>> read();
    asio::awaitable<bool> send_text(std::string text) override;
    asio::awaitable<void> close() override;
    // Closes the socket at once, from any thread: pending and later reads and writes fail with `reason`.
    // Doing it again changes nothing.
    void abort(std::string reason = "conexão interrompida");

    // Why the last read or write failed ("" after a normal close by the peer).
    std::string last_error() const;

    // How the connection ended once read() gave nothing: the peer's close frame, the peer going away
    // without one, or an error (see last_error()).
    enum class ReadEnd { Open, CloseFrame, Dropped, Failed };
    ReadEnd read_end() const;
    // The reason in the peer's close frame (empty when it gave none).
    std::string close_reason() const;

    struct Impl;

  private:
    explicit WsConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

struct ParsedUrl {
    bool tls = true;
    std::string host;  // an IPv6 literal without its brackets, ready to resolve
    std::string port;
    std::string target;  // path and query, at least "/"
    bool ipv6_literal = false;

    // The host as the Host header writes it: an IPv6 literal in brackets.
    std::string host_for_header() const { return ipv6_literal ? "[" + host + "]" : host; }
};

// Splits a ws:// or wss:// URL ("[::1]" hosts included); nullopt for anything else.
std::optional<ParsedUrl> parse_ws_url(const std::string& url);

}  // namespace vesk::engines
