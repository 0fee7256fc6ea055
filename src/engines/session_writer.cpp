/*
 * Sends a session's queued frames through one writer coroutine, fed by queue_frame(). The writer
 * and the session share a counter of discarded frames, which take_stale_notice() turns into a
 * notice.
 */
#include "engines/session_writer.h"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace vesk::engines {

asio::awaitable<void> SessionWriter::run(Receiver<OutgoingFrame> frames) {
    while (auto frame = co_await frames.receive()) {
        // Age is measured when the frame leaves the queue, so time spent behind a slow send
        // counts: 1000 ms is still sent, 1001 ms is dropped.
        if (frame->droppable && now_() - frame->queued_at > kStaleAfter) {
            stale_->fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (!co_await sink_->send_text(std::move(frame->text))) {
            co_return;
        }
    }
    // Reached only when the queue has ended, not after a failed send.
    co_await sink_->close();
}

WriterHandle start_session_writer(const asio::any_io_executor& ex, std::shared_ptr<FrameSink> sink,
                                  SessionWriter::Now now) {
    auto [tx, rx] = make_queue<OutgoingFrame>(kWriterQueueCapacity);
    auto stale = std::make_shared<StaleCounter>(0);
    auto writer = std::make_shared<SessionWriter>(std::move(sink), stale, std::move(now));
    asio::co_spawn(
        ex,
        [](std::shared_ptr<SessionWriter> w, Receiver<OutgoingFrame> frames) -> asio::awaitable<void> {
            co_await w->run(std::move(frames));
        }(writer, std::move(rx)),
        asio::detached);
    return WriterHandle{std::move(tx), std::move(stale)};
}

SendResult queue_frame(Sender<OutgoingFrame>& frames, std::string text, FrameKind kind,
                       SteadyClock::time_point now) {
    return frames.try_send(OutgoingFrame(std::move(text), now, kind));
}

std::optional<std::string> take_stale_notice(StaleCounter& stale) {
    // Reading and resetting in one step keeps an increment made in between from being lost.
    const std::uint64_t count = stale.exchange(0, std::memory_order_relaxed);
    if (count == 0) {
        return std::nullopt;
    }
    return fmt::format("rede lenta: {} frame(s) velho(s) descartado(s) antes do envio", count);
}

}  // namespace vesk::engines
