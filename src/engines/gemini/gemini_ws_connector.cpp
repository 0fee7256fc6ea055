#include "engines/gemini/gemini_ws_connector.h"

#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engines/gemini/gemini_messages.h"
#include "engines/gemini/gemini_setup.h"
#include "engines/mask_secret.h"
#include "engines/service_message.h"
#include "engines/session_writer.h"
#include "engines/ws_connection.h"

namespace vesk::engines {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kReaderCapacity = 256;
// The helper's own deadline stays behind ours, so reaching ours is always TimedOut.
constexpr std::chrono::milliseconds kHelperSlack{1'000};

std::string masked(std::string_view text, std::string_view key) {
    return mask_secret(text, key, KeyPlacement::UrlQuery);
}

// The service reports its own failures by closing with a code and a reason (1007, 1008, 1011 …), so the
// reason of a close frame is what tells the caller (and the router) what went wrong.
GeminiInbound closed_mark(const WsConnection& ws, std::string_view key) {
    GeminiInbound closed;
    switch (ws.read_end()) {
        case WsConnection::ReadEnd::CloseFrame:
            closed.end = GeminiEnd::CloseFrame;
            closed.close_reason = ws.close_reason();
            break;
        case WsConnection::ReadEnd::Dropped:
            closed.end = GeminiEnd::Dropped;
            break;
        case WsConnection::ReadEnd::Open:
        case WsConnection::ReadEnd::Failed:
            closed.end = GeminiEnd::Failed;
            closed.close_reason = masked(ws.last_error(), key);
            break;
    }
    return closed;
}

// The only task that reads the socket: every JSON object, then one closed mark. Items carry no
// generation yet.
asio::awaitable<void> read_frames(std::shared_ptr<WsConnection> ws, Sender<GeminiInbound> out,
                                  std::string key) {
    while (auto frame = co_await ws->read()) {
        auto message = read_service_message(*frame);
        if (!message) {
            continue;
        }
        GeminiInbound item;
        item.message = std::move(*message);
        if (!co_await out.send(std::move(item))) {
            co_return;
        }
    }
    co_await out.send(closed_mark(*ws, key));
}

EngineError setup_ended(const GeminiInbound& closed, std::string_view key) {
    switch (closed.end) {
        case GeminiEnd::CloseFrame:
            return GeminiSetup::on_close_frame(closed.close_reason, key);
        case GeminiEnd::Dropped:
            return GeminiSetup::on_connection_end();
        case GeminiEnd::Failed:
            break;
    }
    return GeminiSetup::on_failure(closed.close_reason, key);
}

// Tags what one connection's reader delivers with the connection's generation.
asio::awaitable<void> forward(Receiver<GeminiInbound> from, Sender<GeminiInbound> to,
                              std::uint64_t generation) {
    while (auto item = co_await from.receive()) {
        item->generation = generation;
        const bool closed = !item->message;
        if (!co_await to.send(std::move(*item)) || closed) {
            co_return;
        }
    }
}

void close_later(const asio::any_io_executor& ex, std::shared_ptr<WsConnection> ws) {
    asio::co_spawn(
        ex,
        [](std::shared_ptr<WsConnection> c) -> asio::awaitable<void> { co_await c->close(); }(std::move(ws)),
        asio::detached);
}

// Closes the connection unless it was handed over, also when the awaiting task is abandoned.
struct CloseUnlessKept {
    asio::any_io_executor ex;
    std::shared_ptr<WsConnection> ws;
    bool kept = false;
    ~CloseUnlessKept() {
        if (!kept && ws) {
            close_later(ex, ws);
        }
    }
};

class Port final : public GeminiConnectionPort {
  public:
    explicit Port(WriterHandle writer) : writer_(std::move(writer)) {}
    SendResult queue(std::string message, FrameUse use, std::chrono::steady_clock::time_point now) override {
        return queue_frame(writer_.frames, std::move(message),
                           use == FrameUse::Droppable ? FrameKind::Droppable : FrameKind::Control, now);
    }
    std::uint64_t take_stale() override { return writer_.stale->exchange(0); }

  private:
    WriterHandle writer_;  // dropping the queue makes the writer close the socket
};

class WsLiveConnection final : public GeminiLiveConnection {
  public:
    WsLiveConnection(asio::any_io_executor ex, std::shared_ptr<WsConnection> ws,
                     Receiver<GeminiInbound> frames)
        : ex_(std::move(ex)), ws_(std::move(ws)), frames_(std::move(frames)) {}
    ~WsLiveConnection() override {
        if (ws_) {
            close_later(ex_, ws_);  // never started
        }
    }

    std::unique_ptr<GeminiConnectionPort> start(std::uint64_t generation,
                                                Sender<GeminiInbound> inbound) override {
        asio::co_spawn(ex_, forward(std::move(frames_), std::move(inbound), generation), asio::detached);
        auto port = std::make_unique<Port>(start_session_writer(ex_, ws_));
        ws_.reset();
        return port;
    }

  private:
    asio::any_io_executor ex_;
    std::shared_ptr<WsConnection> ws_;
    Receiver<GeminiInbound> frames_;
};

}  // namespace

asio::awaitable<GeminiConnectResult> GeminiWsConnector::connect(GeminiSettings settings,
                                                                std::string target_language,
                                                                std::optional<std::string> handle) const {
    const auto ex = co_await asio::this_coro::executor;
    const std::string& key = settings.api_key;

    WsConnectOptions options;
    options.url = settings.url;
    options.headers.emplace_back("x-goog-api-key", key);
    options.timeout = settings.connect_timeout + kHelperSlack;
    options.liveness = settings.liveness;
    asio::steady_timer timer(ex, settings.connect_timeout);
    auto connected =
        co_await (WsConnection::connect(std::move(options)) || timer.async_wait(asio::use_awaitable));
    if (connected.index() == 1) {
        co_return std::unexpected(EngineError::timed_out());
    }
    auto& ws = std::get<0>(connected);
    if (!ws) {
        co_return std::unexpected(GeminiSetup::on_failure(ws.error(), key));
    }
    CloseUnlessKept guard{ex, *ws};

    if (!co_await (*ws)->send_text(gemini_setup_message(settings, target_language, handle))) {
        co_return std::unexpected(GeminiSetup::on_failure((*ws)->last_error(), key));
    }

    auto [frames_tx, frames_rx] = make_queue<GeminiInbound>(kReaderCapacity);
    asio::co_spawn(ex, read_frames(*ws, std::move(frames_tx), key), asio::detached);
    timer.expires_after(settings.connect_timeout);
    for (;;) {
        auto woke = co_await (frames_rx.receive() || timer.async_wait(asio::use_awaitable));
        if (woke.index() == 1) {
            co_return std::unexpected(EngineError::timed_out());
        }
        auto& item = std::get<0>(woke);
        if (!item) {
            co_return std::unexpected(GeminiSetup::on_connection_end());
        }
        if (!item->message) {
            co_return std::unexpected(setup_ended(*item, key));
        }
        const auto verdict = GeminiSetup::on_message(*item->message, key);
        if (verdict.step == GeminiSetup::Step::Failed) {
            co_return std::unexpected(verdict.error);
        }
        if (verdict.step == GeminiSetup::Step::Ready) {
            break;
        }
    }
    guard.kept = true;
    co_return std::make_unique<WsLiveConnection>(ex, *ws, std::move(frames_rx));
}

}  // namespace vesk::engines
