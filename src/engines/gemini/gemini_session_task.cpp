#include "engines/gemini/gemini_session_task.h"

#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vesk::engines {
namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = GeminiSessionCore::Clock;

constexpr std::size_t kInboundCapacity = 256;
// Nothing to wake up for: wait on the queues alone (the timer still needs some expiry).
constexpr std::chrono::hours kNoDeadline{24};

asio::awaitable<void> reconnect(std::shared_ptr<const GeminiConnector> connector, GeminiSettings settings,
                                std::string target_language, std::optional<std::string> handle,
                                Sender<GeminiConnectResult> result) {
    auto connected =
        co_await connector->connect(std::move(settings), std::move(target_language), std::move(handle));
    // A session that ended meanwhile no longer listens; the connection is then dropped and closed.
    result.try_send(std::move(connected));
}

asio::awaitable<void> wait_until(asio::steady_timer& timer) {
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> run_gemini_session(GeminiSettings settings, std::string target_language,
                                         std::shared_ptr<const GeminiConnector> connector,
                                         std::unique_ptr<GeminiLiveConnection> first,
                                         Receiver<AudioChunk> audio, Sender<EngineEvent> events) {
    const auto ex = co_await asio::this_coro::executor;
    auto [inbound_tx, inbound_rx] = make_queue<GeminiInbound>(kInboundCapacity);
    auto [reconnect_tx, reconnect_rx] = make_queue<GeminiConnectResult>(1);

    GeminiSessionCore core(settings, target_language, first->start(0, inbound_tx), Clock::now());
    // Connections are kept only until their tasks run; the ports own what the session needs of them.
    first.reset();
    asio::steady_timer timer(ex);

    while (!core.finished()) {
        const auto deadline = core.next_deadline();
        timer.expires_at(deadline ? *deadline : Clock::now() + kNoDeadline);

        if (core.input_open()) {
            auto woke = co_await (audio.receive() || inbound_rx.receive() || reconnect_rx.receive() ||
                                  wait_until(timer));
            const auto now = Clock::now();
            if (auto* chunk = std::get_if<0>(&woke)) {
                if (*chunk) {
                    core.on_chunk(**chunk, now);
                } else {
                    core.on_input_end(now);
                }
            } else if (auto* item = std::get_if<1>(&woke)) {
                if (*item) {
                    core.on_inbound(**item, now);
                }
            } else if (auto* result = std::get_if<2>(&woke)) {
                if (*result && **result) {
                    const auto generation = core.current_generation() + 1;
                    core.on_reconnected((**result).value()->start(generation, inbound_tx), now);
                } else if (*result) {
                    core.on_reconnected(std::unexpected((**result).error()), now);
                }
            } else {
                core.on_timer(now);
            }
        } else {
            auto woke = co_await (inbound_rx.receive() || reconnect_rx.receive() || wait_until(timer));
            const auto now = Clock::now();
            if (auto* item = std::get_if<0>(&woke)) {
                if (*item) {
                    core.on_inbound(**item, now);
                }
            } else if (auto* result = std::get_if<1>(&woke)) {
                if (*result && **result) {
                    const auto generation = core.current_generation() + 1;
                    core.on_reconnected((**result).value()->start(generation, inbound_tx), now);
                } else if (*result) {
                    core.on_reconnected(std::unexpected((**result).error()), now);
                }
            } else {
                core.on_timer(now);
            }
        }

        if (auto request = core.take_reconnect()) {
            asio::co_spawn(
                ex, reconnect(connector, settings, target_language, std::move(request->handle), reconnect_tx),
                asio::detached);
        }
        for (auto& event : core.take_events()) {
            if (!co_await events.send(std::move(event))) {
                co_return;  // the caller is gone: dropping the core closes the connections
            }
        }
    }
}

}  // namespace vesk::engines
