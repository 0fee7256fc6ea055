#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::test {

// A WebSocket server on 127.0.0.1 for tests, plain or over TLS, that runs a scripted handler per
// connection on a thread of its own (blocking calls, so scripts read like the conversation they test).
// It records every opening request and every frame it receives. Fake translation services build on it.
class WsTestServer {
  public:
    struct Frame {
        bool text = true;
        std::string data;
    };
    struct Request {
        std::string target;                          // path and query
        std::map<std::string, std::string> headers;  // names in lower case
    };

    // One accepted connection, as its handler sees it.
    class Session {
      public:
        virtual ~Session() = default;
        virtual const Request& request() const = 0;
        // The next data frame from the client (pings are answered by the server); nullopt once the client
        // closed or the connection broke.
        virtual std::optional<Frame> read() = 0;
        virtual bool send_text(std::string_view text) = 0;
        virtual bool send_binary(std::string_view bytes) = 0;
        // Closing handshake with a normal close code and this reason.
        virtual void close(std::string_view reason = {}) = 0;
        // Closing handshake with a chosen close code (1007, 1008, 1011 … as services use them).
        virtual void close_with(std::uint16_t code, std::string_view reason) = 0;
        // Drops the TCP connection without a closing handshake.
        virtual void drop() = 0;
    };

    using Handler = std::function<void(Session&)>;

    struct Options {
        // PEM certificate and key of the server: TLS when set.
        std::string cert_pem;
        std::string key_pem;
        // Answer the opening request with this HTTP status (and body) instead of accepting it.
        int reject_status = 0;
        std::string reject_body;
    };

    // Listens at once on an ephemeral port.
    explicit WsTestServer(Handler handler);
    WsTestServer(Handler handler, Options options);
    // Closes the listener and every open connection and joins the handler threads.
    ~WsTestServer();
    WsTestServer(const WsTestServer&) = delete;
    WsTestServer& operator=(const WsTestServer&) = delete;

    std::uint16_t port() const;
    // "ws://" or "wss://", the host given (default 127.0.0.1), the port and the target.
    std::string url(std::string_view target = "/", std::string_view host = "127.0.0.1") const;

    std::vector<Request> requests() const;
    // Every data frame received, from every connection, in arrival order.
    std::vector<Frame> frames() const;
    std::size_t connection_count() const;
    // Waits (up to `timeout_ms`) until at least `count` frames were received; false on timeout.
    bool wait_for_frames(std::size_t count, int timeout_ms = 5000) const;

    // A handler that reads until the client closes (recording frames), then returns.
    static Handler recorder();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::test
