#include "engines/gemini/gemini_session_task.h"

#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engines/task_group.h"

namespace vesk::engines {
namespace {

using Clock = GeminiSessionCore::Clock;

constexpr std::size_t kInboundCapacity = 256;
// Everything that wakes the session goes through one queue with one reader: racing several receives (or a
// receive and a timer) would let a wait that already took an item lose it when another finishes first.
constexpr std::size_t kWakeCapacity = 512;
constexpr std::chrono::milliseconds kMaxTick{50};

struct InputEnded {};
struct Tick {};
using Wake = std::variant<AudioChunk, InputEnded, GeminiInbound, GeminiConnectResult, Tick>;

asio::awaitable<void> forward_audio(std::shared_ptr<Receiver<AudioChunk>> audio, Sender<Wake> wake) {
    while (auto chunk = co_await audio->receive()) {
        Wake item{std::move(*chunk)};
        if (!co_await wake.send(std::move(item))) {
            co_return;
        }
    }
    Wake end{InputEnded{}};
    co_await wake.send(std::move(end));
}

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
    const auto ex = co_await asio::this_coro::executor;
    auto [wake_tx, wake_rx] = make_queue<Wake>(kWakeCapacity);
    auto [inbound_tx, inbound_rx] = make_queue<GeminiInbound>(kInboundCapacity);
    auto caller_audio = std::make_shared<Receiver<AudioChunk>>(std::move(audio));
    TaskGroup helpers(ex);
    helpers.spawn(forward_audio(caller_audio, wake_tx));
    helpers.spawn(forward_inbound(std::move(inbound_rx), wake_tx));
    const auto period = std::min<std::chrono::milliseconds>(
        {kMaxTick,
         std::max<std::chrono::milliseconds>(settings.end_grace / 4, std::chrono::milliseconds(1))});
    helpers.spawn(tick(wake_tx, period));

    GeminiSessionCore core(settings, target_language, first->start(0, inbound_tx), Clock::now());
    // Connections are kept only until their tasks run; the ports own what the session needs of them.
    first.reset();

    while (!core.finished()) {
        auto woke = co_await wake_rx.receive();
        if (!woke) {
            break;
        }
        const auto now = Clock::now();
        if (auto* chunk = std::get_if<AudioChunk>(&*woke)) {
            core.on_chunk(*chunk, now);
        } else if (std::holds_alternative<InputEnded>(*woke)) {
            core.on_input_end(now);
        } else if (auto* item = std::get_if<GeminiInbound>(&*woke)) {
            core.on_inbound(*item, now);
        } else if (auto* result = std::get_if<GeminiConnectResult>(&*woke)) {
            if (*result) {
                const auto generation = core.current_generation() + 1;
                core.on_reconnected((*result).value()->start(generation, inbound_tx), now);
            } else {
                core.on_reconnected(std::unexpected(result->error()), now);
            }
        } else if (const auto deadline = core.next_deadline(); deadline && now >= *deadline) {
            core.on_timer(now);
        }

        if (auto request = core.take_reconnect()) {
            helpers.spawn(reconnect(connector, settings, target_language, std::move(request->handle), wake_tx));
        }
        bool delivered = true;
        for (auto& event : core.take_events()) {
            if (!co_await events.send(std::move(event))) {
                delivered = false;  // the caller is gone: dropping the core closes the connections
                break;
            }
        }
        if (!delivered) {
            break;
        }
    }
    helpers.stop();
    // The caller's next try_send sees Closed at once, not only when the forwarder has unwound.
    caller_audio->close();
    wake_rx.close();
}

}  // namespace vesk::engines
