#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "engines/queue.h"

namespace vesk::engines {

class WsConnection;

// What the reader of a session's connection hands on: a service message, or how
// the connection ended.
struct OpenAiServiceFrame {
    enum class Kind {
        Message,     // `message` holds a JSON object
        CloseFrame,  // the service closed; `text` is its reason (may be empty)
        Dropped,     // the connection ended without a close frame
        Failed,      // a read error; `text` says what failed (not masked)
    };

    OpenAiServiceFrame() = default;
    OpenAiServiceFrame(Kind k, nlohmann::json m, std::string t)
        : kind(k), message(std::move(m)), text(std::move(t)) {}

    Kind kind = Kind::Dropped;
    nlohmann::json message;
    std::string text;
};

// Room for a burst of service messages while the session task delivers events.
inline constexpr std::size_t kOpenAiReaderCapacity = 64;

// The connection's only reader: skips control frames and anything that is not a
// JSON object, passes each message on, and ends with one item saying how the
// connection ended. Stops early when `out` is closed. Waiting on the queue
// (never on the socket) lets the session race it against timers safely.
asio::awaitable<void> read_openai_frames(std::shared_ptr<WsConnection> connection,
                                         Sender<OpenAiServiceFrame> out);

}  // namespace vesk::engines
