#include "engines/gemini/gemini_session_task.h"

#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engines/service_session.h"

namespace vesk::engines {
namespace {

using Clock = GeminiSessionCore::Clock;

constexpr std::size_t kInboundCapacity = 256;
constexpr std::chrono::milliseconds kMaxTick{50};

struct Tick {};
using Wake = std::variant<AudioChunk, InputEnded, GeminiInbound, GeminiConnectResult, Tick>;

asio::awaitable<void> forward_inbound(Receiver<GeminiInbound> inbound, Sender<Wake> wake) {
    while (auto item = co_await inbound.receive()) {
        Wake w{std::move(*item)};
        if (!co_await wake.send(std::move(w))) {
            co_return;
        }
    }
}

// The clock for the keep-alive and the end grace; the core decides whether a tick is due.
asio::awaitable<void> tick(Sender<Wake> wake, std::chrono::milliseconds period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!wake.is_closed()) {
        timer.expires_after(period);
        co_await timer.async_wait(asio::use_awaitable);
        wake.try_send(Wake{Tick{}});
    }
}

asio::awaitable<void> reconnect(std::shared_ptr<const GeminiConnector> connector, GeminiSettings settings,
                                std::string target_language, std::optional<std::string> handle,
                                Sender<Wake> wake) {
    auto connected =
        co_await connector->connect(std::move(settings), std::move(target_language), std::move(handle));
    // A session that ended meanwhile no longer listens; the connection is then dropped and closed.
    Wake item{std::move(connected)};
    co_await wake.send(std::move(item));
}

}  // namespace

asio::awaitable<void> run_gemini_session(GeminiSettings settings, std::string target_language,
                                         std::shared_ptr<const GeminiConnector> connector,
                                         std::unique_ptr<GeminiLiveConnection> first,
                                         Receiver<AudioChunk> audio, Sender<EngineEvent> events) {
    ServiceSession<Wake> session(co_await asio::this_coro::executor, std::move(audio));
    auto [inbound_tx, inbound_rx] = make_queue<GeminiInbound>(kInboundCapacity);
    session.spawn(forward_inbound(std::move(inbound_rx), session.waker()));
    const auto period = std::min<std::chrono::milliseconds>(
        {kMaxTick,
         std::max<std::chrono::milliseconds>(settings.end_grace / 4, std::chrono::milliseconds(1))});
    session.spawn(tick(session.waker(), period));

    auto core = std::make_unique<GeminiSessionCore>(settings, target_language,
                                                    first->start(session, 0, inbound_tx), Clock::now());
    // Connections are kept only until their tasks run; the ports own what the session needs of them.
    first.reset();

    auto step = [&](Wake& woke) {
        const auto now = Clock::now();
        if (auto* chunk = std::get_if<AudioChunk>(&woke)) {
            core->on_chunk(*chunk, now);
        } else if (std::holds_alternative<InputEnded>(woke)) {
            core->on_input_end(now);
        } else if (auto* item = std::get_if<GeminiInbound>(&woke)) {
            core->on_inbound(*item, now);
        } else if (auto* result = std::get_if<GeminiConnectResult>(&woke)) {
            if (*result) {
                const auto generation = core->current_generation() + 1;
                core->on_reconnected((*result).value()->start(session, generation, inbound_tx), now);
            } else {
                core->on_reconnected(std::unexpected(result->error()), now);
            }
        } else if (const auto deadline = core->next_deadline(); deadline && now >= *deadline) {
            core->on_timer(now);
        }
        if (auto request = core->take_reconnect()) {
            session.spawn(
                reconnect(connector, settings, target_language, std::move(request->handle), session.waker()));
        }
        return core->take_events();
    };
    co_await session.run(events, step, [&] { return core->finished(); });

    session.stop();
    // Dropping the core drops the writers' queues: each writer sends what is left and closes its socket,
    // within the closing handshake's limit. The caller has its last event (or is gone): `events` ends now.
    core.reset();
    events.reset();
    co_await session.close(settings.liveness.close_timeout);
}

}  // namespace vesk::engines
