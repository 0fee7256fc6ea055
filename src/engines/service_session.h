#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engines/engine.h"
#include "engines/session_tasks.h"

namespace vesk::engines {

// The caller dropped its audio sender.
struct InputEnded {};

// Room for the caller's queue and the connections' readers at once, so no forwarder waits long.
inline constexpr std::size_t kSessionWakeCapacity = 512;

// The skeleton of a service session task, shared by the services: everything that wakes the session (the
// caller's audio and its end, what the connections' readers deliver, the protocol's clocks) goes through
// one queue with one reader, since racing several receives (or a receive and a timer) would let a wait
// that had already taken an item lose it when another finished first. The protocol's decisions stay in
// the `step` given to run(). `Wake` must be constructible from AudioChunk and from InputEnded.
template <class Wake>
class ServiceSession : public SessionTasks {
  public:
    ServiceSession(asio::any_io_executor ex, Receiver<AudioChunk> audio)
        : SessionTasks(std::move(ex)), audio_(std::make_shared<Receiver<AudioChunk>>(std::move(audio))) {
        auto [tx, rx] = make_queue<Wake>(kSessionWakeCapacity);
        wake_tx_ = std::move(tx);
        wake_rx_ = std::move(rx);
        spawn(forward_audio(audio_, wake_tx_));
    }

    // For the protocol's own helper tasks and for its connections' frames.
    const Sender<Wake>& waker() const { return wake_tx_; }

    // Hands each item that wakes the session to `step`, which returns the events it produced, and delivers
    // them in order, until `over()` or the caller no longer takes events (false then).
    template <class Step, class Over>
    asio::awaitable<bool> run(Sender<EngineEvent>& events, Step step, Over over) {
        while (!over()) {
            auto woke = co_await wake_rx_.receive();
            if (!woke) {
                break;  // unreachable while wake_tx_ lives; ends the session rather than spinning
            }
            std::vector<EngineEvent> out = step(*woke);
            for (auto& event : out) {
                if (!co_await events.send(std::move(event))) {
                    co_return false;
                }
            }
        }
        co_return true;
    }

    // Stops taking anything in: the helpers end, and the caller's next try_send sees Closed at once, not
    // only when the forwarder has unwound.
    void stop() {
        stop_helpers();
        audio_->close();
        wake_rx_.close();
    }

    // Ends the session's tasks: stop(), then SessionTasks::close.
    asio::awaitable<void> close(std::chrono::milliseconds flush) {
        stop();
        co_await SessionTasks::close(flush);
    }

  private:
    static asio::awaitable<void> forward_audio(std::shared_ptr<Receiver<AudioChunk>> audio,
                                               Sender<Wake> wake) {
        while (auto chunk = co_await audio->receive()) {
            Wake item{std::move(*chunk)};
            if (!co_await wake.send(std::move(item))) {
                co_return;
            }
        }
        Wake end{InputEnded{}};
        co_await wake.send(std::move(end));
    }

    std::shared_ptr<Receiver<AudioChunk>> audio_;
    Sender<Wake> wake_tx_;
    Receiver<Wake> wake_rx_;
};

}  // namespace vesk::engines
