#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engines/engine_error.h"
#include "engines/engine_event.h"
#include "engines/queue.h"

namespace vesk::engines {

// Mono float samples at 48 kHz, any length.
using AudioChunk = std::vector<float>;

inline constexpr std::size_t kSessionAudioCapacity = 256;
inline constexpr std::size_t kSessionEventCapacity = 256;

// An open translation session. Dropping `audio` ends the input: the engine finishes the translation and
// ends `events` after Closed (or Error). Dropping both ends shuts the session down the same way, the
// remaining events discarded.
struct EngineSession {
    Sender<AudioChunk> audio;
    Receiver<EngineEvent> events;
};

using OpenResult = std::expected<EngineSession, EngineError>;

// A translation engine: immutable, shared between both directions, any number of sessions at once.
class Engine {
  public:
    virtual ~Engine() = default;

    // "openai", "gemini", "echo", or "router(a→b)".
    virtual std::string name() const = 0;

    // Opens a session translating into `target_language` (e.g. "en-US"). Completes only once the session
    // is ready. Runs on the awaiting task's executor; cancelling the awaiting task abandons the attempt
    // and closes whatever connection it had started.
    virtual asio::awaitable<OpenResult> open(std::string target_language) const = 0;
};

using EnginePtr = std::shared_ptr<const Engine>;

}  // namespace vesk::engines
