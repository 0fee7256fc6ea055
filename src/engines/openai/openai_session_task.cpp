#include "engines/openai/openai_session_task.h"

#include <algorithm>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engines/openai/openai_session_core.h"
#include "engines/session_writer.h"
#include "engines/task_group.h"
#include "engines/ws_connection.h"

namespace vesk::engines {
namespace {

using Clock = OpenAiSessionCore::Clock;
using namespace asio::experimental::awaitable_operators;

// Everything that wakes the session goes through one queue with one reader: racing several receives (or a
// receive and a timer) would let a wait that had already taken an item lose it when another finished
// first.
struct InputEnded {};
struct Tick {};
struct CloseDeadline {};
using Wake = std::variant<AudioChunk, InputEnded, ServiceFrame, Tick, CloseDeadline>;

// Room for the caller's queue and the reader's queue at once, so neither forwarder waits long.
constexpr std::size_t kWakeCapacity = 512;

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

asio::awaitable<void> forward_frames(Receiver<ServiceFrame> frames, Sender<Wake> wake) {
    while (auto frame = co_await frames.receive()) {
        const bool last = frame->kind != ServiceFrame::Kind::Message;
        Wake item{std::move(*frame)};
        if (!co_await wake.send(std::move(item)) || last) {
            co_return;
        }
    }
    // The reader went away without saying how the connection ended.
    Wake dropped{ServiceFrame(ServiceFrame::Kind::Dropped, {}, {})};
    co_await wake.send(std::move(dropped));
}

// The keep-alive's interval timer: ticks at start + k * period; a late tick does not make up for the ticks
// it missed. Whether a tick sends anything is the core's decision.
asio::awaitable<void> keepalive_clock(Sender<Wake> wake, Clock::time_point start,
                                      std::chrono::milliseconds period) {
    period = std::max(period, std::chrono::milliseconds(1));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = start + period;
    for (;;) {
        timer.expires_at(next);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec || wake.is_closed()) {
            co_return;
        }
        // A full queue already holds work that will wake the session; this tick is not needed.
        wake.try_send(Wake{Tick{}});
        const auto now = Clock::now();
        next += period;
        if (next <= now) {
            next = now + period;
        }
    }
}

asio::awaitable<void> close_deadline(Sender<Wake> wake, Clock::time_point at) {
    asio::steady_timer timer(co_await asio::this_coro::executor, at);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) {
        co_return;
    }
    Wake item{CloseDeadline{}};
    co_await wake.send(std::move(item));
}

// Runs the writer and drops `done` when it has finished (the socket closed or broken).
asio::awaitable<void> write_then_signal(std::shared_ptr<WsConnection> connection,
                                        std::shared_ptr<StaleCounter> stale, Receiver<OutgoingFrame> frames,
                                        Sender<int> done) {
    SessionWriter writer(std::move(connection), std::move(stale));
    co_await writer.run(std::move(frames));
    done.reset();
}

OpenAiSessionCore::Events on_frame(OpenAiSessionCore& core, ServiceFrame& frame) {
    switch (frame.kind) {
        case ServiceFrame::Kind::Message:
            return core.on_message(frame.message);
        case ServiceFrame::Kind::CloseFrame:
            return core.on_close_frame(frame.text);
        case ServiceFrame::Kind::Dropped:
            return core.on_connection_end();
        case ServiceFrame::Kind::Failed:
            return core.on_read_error(frame.text);
    }
    return core.on_connection_end();
}

}  // namespace

asio::awaitable<void> run_openai_session(ServiceConnection opened, Receiver<AudioChunk> audio,
                                         Sender<EngineEvent> events, OpenAiSettings settings) {
    const auto ex = co_await asio::this_coro::executor;
    auto connection = opened.take_socket();
    auto frames = opened.take_frames();

    auto [writer_tx, writer_rx] = make_queue<OutgoingFrame>(kWriterQueueCapacity);
    auto stale = std::make_shared<StaleCounter>(0);
    auto [done_tx, done_rx] = make_queue<int>(1);
    asio::co_spawn(ex, write_then_signal(connection, stale, std::move(writer_rx), std::move(done_tx)),
                   asio::detached);

    OpenAiFrameOutlet outlet;
    outlet.queue = [&writer_tx](std::string json, bool droppable) {
        return queue_frame(writer_tx, std::move(json), droppable ? FrameKind::Droppable : FrameKind::Control,
                           Clock::now());
    };
    outlet.take_stale = [stale] { return stale->exchange(0, std::memory_order_relaxed); };

    const auto started = Clock::now();
    OpenAiSessionCore core(settings.api_key, settings.keepalive_idle, settings.close_wait, std::move(outlet),
                           started);

    auto [wake_tx, wake_rx] = make_queue<Wake>(kWakeCapacity);
    auto caller_audio = std::make_shared<Receiver<AudioChunk>>(std::move(audio));
    TaskGroup helpers(ex);
    helpers.spawn(forward_audio(caller_audio, wake_tx));
    helpers.spawn(forward_frames(std::move(frames), wake_tx));
    helpers.spawn(keepalive_clock(wake_tx, started, settings.keepalive_idle));

    // A caller that dropped `events` no longer listens: nothing it could be told is worth the service's time.
    while (!core.finished() && !events.is_closed()) {
        auto woke = co_await wake_rx.receive();
        if (!woke) {
            break;  // unreachable while wake_tx lives; ends the session rather than spinning
        }
        const auto now = Clock::now();
        OpenAiSessionCore::Events out;
        if (auto* chunk = std::get_if<AudioChunk>(&*woke)) {
            out = core.on_chunk(*chunk, now);
        } else if (std::holds_alternative<InputEnded>(*woke)) {
            out = core.on_input_end(now);
            if (const auto at = core.close_deadline()) {
                helpers.spawn(close_deadline(wake_tx, *at));
            }
        } else if (auto* frame = std::get_if<ServiceFrame>(&*woke)) {
            out = on_frame(core, *frame);
        } else if (std::holds_alternative<Tick>(*woke)) {
            out = core.on_tick(now);
        } else if (std::holds_alternative<CloseDeadline>(*woke)) {
            out = core.on_close_deadline();
        }
        bool delivered = true;
        for (auto& event : out) {
            if (!co_await events.send(std::move(event))) {
                delivered = false;
                break;
            }
        }
        if (!delivered) {
            break;
        }
    }

    if (!core.finished() && core.input_open()) {
        // Nobody listens any more: still tell the service the input is over before the socket closes.
        (void)core.on_input_end(Clock::now());
    }
    helpers.stop();
    // The caller's next try_send sees Closed at once, not only when the forwarder has unwound.
    caller_audio->close();
    wake_rx.close();

    // The writer sends what is queued, then closes the socket. A peer that has stopped reading would hold
    // that for ever; the caller has its last event already, so `events` ends no later than the close wait.
    writer_tx.reset();
    asio::steady_timer writer_deadline(ex, settings.close_wait);
    co_await (done_rx.receive() || writer_deadline.async_wait(asio::use_awaitable));
    // Whatever is still pending on the socket (a stuck closing handshake, the reader) ends with it.
    connection->abort("sessão encerrada");
}

}  // namespace vesk::engines
