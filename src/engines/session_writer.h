#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engines/queue.h"

namespace vesk::engines {

using SteadyClock = std::chrono::steady_clock;

// Audio and keep-alive frames may be discarded when they waited too long; control messages (such as the
// end of input) never are.
enum class FrameKind { Droppable, Control };

// One item of a WebSocket engine's outgoing queue: a text message holding JSON and when it was queued.
struct OutgoingFrame {
    OutgoingFrame() = default;
    OutgoingFrame(std::string text_, SteadyClock::time_point queued_at_, FrameKind kind)
        : text(std::move(text_)), queued_at(queued_at_), droppable(kind == FrameKind::Droppable) {}

    std::string text;
    SteadyClock::time_point queued_at{};
    bool droppable = false;
};

// The write half of a session's socket, as the writer needs it (a WebSocket connection, or a fake).
class FrameSink {
  public:
    virtual ~FrameSink() = default;
    // Sends one text message; false when the connection failed.
    virtual asio::awaitable<bool> send_text(std::string text) = 0;
    // Closes the connection normally; errors are ignored.
    virtual asio::awaitable<void> close() = 0;
};

// Frames discarded as stale, shared by the writer (increments) and the session task (takes and resets).
using StaleCounter = std::atomic<std::uint64_t>;

inline constexpr std::size_t kWriterQueueCapacity = 64;
// A droppable frame is discarded when strictly more than this passed since it was queued.
inline constexpr std::chrono::milliseconds kStaleAfter{1000};

// The task that owns the write half of a session's WebSocket. Sends frames in order; discards droppable
// frames older than kStaleAfter (counting them); closes the socket when every sender of the queue is gone;
// stops silently when a send fails (the reading side sees the broken connection).
class SessionWriter {
  public:
    using Now = std::function<SteadyClock::time_point()>;

    SessionWriter(std::shared_ptr<FrameSink> sink, std::shared_ptr<StaleCounter> stale,
                  Now now = SteadyClock::now)
        : sink_(std::move(sink)), stale_(std::move(stale)), now_(std::move(now)) {}

    asio::awaitable<void> run(Receiver<OutgoingFrame> frames);

  private:
    std::shared_ptr<FrameSink> sink_;
    std::shared_ptr<StaleCounter> stale_;
    Now now_;
};

// What a session task keeps of its writer.
struct WriterHandle {
    Sender<OutgoingFrame> frames;
    std::shared_ptr<StaleCounter> stale;
};

// Starts a SessionWriter on `ex` with a fresh queue of kWriterQueueCapacity and a fresh stale counter.
WriterHandle start_session_writer(const asio::any_io_executor& ex, std::shared_ptr<FrameSink> sink,
                                  SessionWriter::Now now = SteadyClock::now);

// Queues a frame without waiting, stamped with `now`.
SendResult queue_frame(Sender<OutgoingFrame>& frames, std::string text, FrameKind kind,
                       SteadyClock::time_point now = SteadyClock::now());

// Takes and resets the stale count; when it was not zero, the notice the session reports before the next
// audio frame: "rede lenta: {} frame(s) velho(s) descartado(s) antes do envio".
std::optional<std::string> take_stale_notice(StaleCounter& stale);

}  // namespace vesk::engines
