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
#include "engines/session_tasks.h"

namespace vesk::engines {

// A connection whose setup the service acknowledged, before its tasks run.
class GeminiLiveConnection {
  public:
    virtual ~GeminiLiveConnection() = default;

    // Hands the connection over to `session`, whose tasks then run its writer and carry what its reader
    // delivers into `inbound`: every service message tagged with `generation`, then one closed mark. The
    // returned port feeds the writer, and dropping it makes the writer close the connection.
    virtual std::unique_ptr<GeminiConnectionPort> start(SessionTasks& session, std::uint64_t generation,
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
