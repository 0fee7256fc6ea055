/*
 * Opens a WebSocket to the service, waits for the setup to be acknowledged and hands back a
 * connection that has not started yet. Starting it gives the connection to the session's tasks and
 * returns a port for outgoing messages. Incoming frames travel the other way: each is turned into
 * a queue item tagged with the connection's generation. The key is kept after the handshake
 * because read errors that come later still have to be masked with it.
 */
#include "engines/gemini/gemini_ws_connector.h"

#include "engines/gemini/gemini_messages.h"
#include "engines/gemini/gemini_setup.h"
#include "engines/mask_secret.h"
#include "engines/service_connection.h"
#include "engines/session_tasks.h"

namespace vesk::engines {
namespace {

// The service reports its own failures by closing with a code and a reason (1007, 1008, 1011 …), so the
// reason of a close frame is what tells the caller (and the router) what went wrong.
GeminiInbound inbound_of(ServiceFrame frame, std::uint64_t generation, std::string_view key) {
    GeminiInbound item;
    item.generation = generation;
    switch (frame.kind) {
        case ServiceFrame::Kind::Message:
            // `end` keeps its default here, so it means something only when `message` is empty.
            item.message = std::move(frame.message);
            break;
        case ServiceFrame::Kind::CloseFrame:
            item.end = GeminiEnd::CloseFrame;
            item.close_reason = std::move(frame.text);
            break;
        case ServiceFrame::Kind::Dropped:
            // No reason text exists in this case, so `close_reason` stays empty.
            item.end = GeminiEnd::Dropped;
            break;
        case ServiceFrame::Kind::Failed:
            item.end = GeminiEnd::Failed;
            item.close_reason = mask_secret(frame.text, key, KeyPlacement::UrlQuery);
            break;
    }
    return item;
}

class Port final : public GeminiConnectionPort {
  public:
    explicit Port(WriterHandle writer) : writer_(std::move(writer)) {}
    SendResult queue(std::string message, FrameUse use, std::chrono::steady_clock::time_point now) override {
        return queue_frame(writer_.frames, std::move(message),
                           use == FrameUse::Droppable ? FrameKind::Droppable : FrameKind::Control, now);
    }
    // Reads and clears the count in one atomic step, so each stale frame is reported once and none
    // counted in between is lost.
    std::uint64_t take_stale() override { return writer_.stale->exchange(0); }

  private:
    WriterHandle writer_;  // dropping the queue makes the writer close the socket
};

class WsLiveConnection final : public GeminiLiveConnection {
  public:
    WsLiveConnection(ServiceConnection connection, std::string key)
        : connection_(std::move(connection)), key_(std::move(key)) {}

    std::unique_ptr<GeminiConnectionPort> start(SessionTasks& session, std::uint64_t generation,
                                                Sender<GeminiInbound> inbound) override {
        // Tagged with the connection's generation, so the session can tell the connections apart.
        auto tag = [generation, key = key_](ServiceFrame frame) {
            // The lambda owns a copy of the key because it outlives this object: the session task
            // destroys the first connection right after starting it.
            return inbound_of(std::move(frame), generation, key);
        };
        // Moves the socket's owner out, so start can be called only once per connection.
        return std::make_unique<Port>(
            session.run_connection(std::move(connection_), std::move(inbound), tag));
    }

  private:
    ServiceConnection connection_;  // closes the socket if never started
    std::string key_;
};

}  // namespace

asio::awaitable<GeminiConnectResult> GeminiWsConnector::connect(GeminiSettings settings,
                                                                std::string target_language,
                                                                std::optional<std::string> handle) const {
    WsConnectOptions options;
    options.url = settings.url;
    // Copied rather than moved, since the key is needed again for the handshake and for the
    // finished connection.
    options.headers.emplace_back("x-goog-api-key", settings.api_key);
    options.liveness = settings.liveness;
    auto opened = co_await ServiceConnection::open(
        std::move(options), settings.connect_timeout,
        handshake_of<GeminiSetup>(gemini_setup_message(settings, target_language, handle), settings.api_key));
    // Failures to connect and refused setups both leave here as the error, before any connection
    // object exists.
    if (!opened) {
        co_return std::unexpected(std::move(opened.error()));
    }
    co_return std::make_unique<WsLiveConnection>(std::move(*opened), settings.api_key);
}

}  // namespace vesk::engines
