#include "engines/echo_engine.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vesk::engines {
namespace {

// A token every in-flight echo holds; its queue ends once all of them are done.
using InFlight = Sender<char>;

asio::awaitable<void> echo_later(AudioChunk chunk, Sender<EngineEvent> events,
                                 std::chrono::milliseconds delay, InFlight /*in_flight*/) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    EngineEvent event{EngineEvent::Audio{std::move(chunk)}};
    co_await events.send(std::move(event));
}

asio::awaitable<void> echo_session(Receiver<AudioChunk> audio, Sender<EngineEvent> events,
                                   std::string language, std::chrono::milliseconds delay) {
    const auto ex = co_await asio::this_coro::executor;
    auto [in_flight, all_done] = make_queue<char>(ex, 1);
    co_await events.send(EngineEvent::Notice{"eco para " + language});
    // Each chunk waits the delay from its own arrival, not behind the previous one.
    while (auto chunk = co_await audio.receive()) {
        asio::co_spawn(ex, echo_later(std::move(*chunk), events, delay, in_flight), asio::detached);
    }
    asio::steady_timer timer(ex, delay + std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
    // Closed must be last even when a loaded runtime ran an echo late.
    in_flight.reset();
    co_await all_done.receive();
    co_await events.send(EngineEvent::Closed{});
}

}  // namespace

asio::awaitable<OpenResult> EchoEngine::open(std::string target_language) const {
    const auto ex = co_await asio::this_coro::executor;
    auto [audio_tx, audio_rx] = make_queue<AudioChunk>(ex, kSessionAudioCapacity);
    auto [events_tx, events_rx] = make_queue<EngineEvent>(ex, kSessionEventCapacity);
    asio::co_spawn(
        ex, echo_session(std::move(audio_rx), std::move(events_tx), std::move(target_language), delay_),
        asio::detached);
    co_return EngineSession{std::move(audio_tx), std::move(events_rx)};
}

}  // namespace vesk::engines
