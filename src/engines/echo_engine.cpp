#include "engines/echo_engine.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engines/clock_wait.h"

namespace vesk::engines {
namespace {

using Clock = std::chrono::steady_clock;

// One entry of the delay line: a chunk and when it arrived, or the instant the input ended.
struct Delayed {
    Delayed() = default;
    Delayed(Clock::time_point t, AudioChunk c, bool end)
        : arrived(t), chunk(std::move(c)), input_ended(end) {}
    Clock::time_point arrived;
    AudioChunk chunk;
    bool input_ended = false;
};

// Far more than the delay's worth of 20 ms chunks; only pathological one-sample chunks could fill it, and
// then the caller's audio queue pushes back.
constexpr std::size_t kDelayLineCapacity = 4096;
constexpr std::chrono::milliseconds kCloseMargin{10};

// Each chunk goes out `delay` after its own arrival. A single task keeps them in arrival order, which
// independent timers on a multi-threaded pool would not.
asio::awaitable<void> emit_delayed(Receiver<Delayed> line, Sender<EngineEvent> events,
                                   std::chrono::milliseconds delay, TimeSource& clock) {
    while (auto item = co_await line.receive()) {
        if (item->input_ended) {
            co_await wait_until(clock, item->arrived + delay + kCloseMargin);
            EngineEvent closed{EngineEvent::Closed()};
            co_await events.send(std::move(closed));
            co_return;
        }
        co_await wait_until(clock, item->arrived + delay);
        EngineEvent audio{EngineEvent::Audio(std::move(item->chunk))};
        if (!co_await events.send(std::move(audio))) {
            co_return;  // the caller is gone
        }
    }
}

asio::awaitable<void> echo_session(Receiver<AudioChunk> audio, Sender<EngineEvent> events,
                                   std::string language, std::chrono::milliseconds delay, TimeSource& clock) {
    const auto ex = co_await asio::this_coro::executor;
    EngineEvent greeting{EngineEvent::Notice("eco para " + language)};
    co_await events.send(std::move(greeting));
    auto [line_tx, line_rx] = make_queue<Delayed>(ex, kDelayLineCapacity);
    asio::co_spawn(ex, emit_delayed(std::move(line_rx), std::move(events), delay, clock), asio::detached);
    while (auto chunk = co_await audio.receive()) {
        Delayed item(clock.now(), std::move(*chunk), false);
        if (!co_await line_tx.send(std::move(item))) {
            co_return;
        }
    }
    Delayed end(clock.now(), {}, true);
    co_await line_tx.send(std::move(end));
}

}  // namespace

asio::awaitable<OpenResult> EchoEngine::open(std::string target_language) const {
    const auto ex = co_await asio::this_coro::executor;
    auto [audio_tx, audio_rx] = make_queue<AudioChunk>(ex, kSessionAudioCapacity);
    auto [events_tx, events_rx] = make_queue<EngineEvent>(ex, kSessionEventCapacity);
    asio::co_spawn(
        ex,
        echo_session(std::move(audio_rx), std::move(events_tx), std::move(target_language), delay_, *clock_),
        asio::detached);
    EngineSession session{std::move(audio_tx), std::move(events_rx)};
    co_return session;
}

}  // namespace vesk::engines
