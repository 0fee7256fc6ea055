#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "engines/engine_error.h"
#include "engines/gemini/gemini_connection_port.h"
#include "engines/gemini/gemini_session_core.h"
#include "engines/gemini/gemini_settings.h"
#include "engines/queue.h"

namespace vesk::engines {

// A connection whose setup the service acknowledged, before its tasks run.
class GeminiLiveConnection {
  public:
    virtual ~GeminiLiveConnection() = default;

    // Starts the connection's writer and reader. The reader delivers every service message into `inbound`
    // tagged with `generation`, then one closed mark; the returned port feeds the writer, and dropping it
    // makes the writer close the connection.
    virtual std::unique_ptr<GeminiConnectionPort> start(std::uint64_t generation,
                                                        Sender<GeminiInbound> inbound) = 0;
};

using GeminiConnectResult = std::expected<std::unique_ptr<GeminiLiveConnection>, EngineError>;

// Opens connections to the service: connect, send the setup (resuming with `handle` when given) and wait
// for its acknowledgement, each step within the settings' connect timeout. Cancelling the awaiting task
// abandons the attempt and closes what it had opened.
class GeminiConnector {
  public:
    virtual ~GeminiConnector() = default;

    virtual asio::awaitable<GeminiConnectResult> connect(GeminiSettings settings, std::string target_language,
                                                         std::optional<std::string> handle) const = 0;
};

}  // namespace vesk::engines
