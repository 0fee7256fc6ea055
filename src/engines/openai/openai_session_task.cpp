#include "engines/openai/openai_session_task.h"

#include <algorithm>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engines/openai/openai_session_core.h"
#include "engines/service_session.h"

namespace vesk::engines {
namespace {

using Clock = OpenAiSessionCore::Clock;

struct Tick {};
struct CloseDeadline {};
using Wake = std::variant<AudioChunk, InputEnded, ServiceFrame, Tick, CloseDeadline>;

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

OpenAiSessionCore::Events on_frame(OpenAiSessionCore& core, const ServiceFrame& frame) {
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

asio::awaitable<void> run_openai_session(ServiceConnection connection, Receiver<AudioChunk> audio,
                                         Sender<EngineEvent> events, OpenAiSettings settings) {
    ServiceSession<Wake> session(co_await asio::this_coro::executor, std::move(audio));
    auto writer = session.run_connection(std::move(connection), session.waker(),
                                         [](ServiceFrame frame) { return Wake{std::move(frame)}; });

    OpenAiFrameOutlet outlet;
    outlet.queue = [&writer](std::string json, bool droppable) {
        return queue_frame(writer.frames, std::move(json),
                           droppable ? FrameKind::Droppable : FrameKind::Control, Clock::now());
    };
    outlet.take_stale = [stale = writer.stale] { return stale->exchange(0, std::memory_order_relaxed); };

    const auto started = Clock::now();
    OpenAiSessionCore core(settings.api_key, settings.keepalive_idle, settings.close_wait, std::move(outlet),
                           started);
    session.spawn(keepalive_clock(session.waker(), started, settings.keepalive_idle));

    auto step = [&](Wake& woke) -> OpenAiSessionCore::Events {
        const auto now = Clock::now();
        if (auto* chunk = std::get_if<AudioChunk>(&woke)) {
            return core.on_chunk(*chunk, now);
        }
        if (std::holds_alternative<InputEnded>(woke)) {
            auto out = core.on_input_end(now);
            if (const auto at = core.close_deadline()) {
                session.spawn(close_deadline(session.waker(), *at));
            }
            return out;
        }
        if (auto* frame = std::get_if<ServiceFrame>(&woke)) {
            return on_frame(core, *frame);
        }
        if (std::holds_alternative<Tick>(woke)) {
            return core.on_tick(now);
        }
        return core.on_close_deadline();
    };
    // A caller that dropped `events` no longer listens: nothing it could be told is worth the service's time.
    co_await session.run(events, step, [&] { return core.finished() || events.is_closed(); });

    if (!core.finished() && core.input_open()) {
        // Nobody listens any more: still tell the service the input is over before the socket closes.
        (void)core.on_input_end(Clock::now());
    }
    // The writer sends what is queued, then closes the socket. The caller has its last event already, so
    // `events` ends no later than the close wait.
    writer.frames.reset();
    co_await session.close(settings.close_wait);
}

}  // namespace vesk::engines
