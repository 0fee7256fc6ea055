#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "engines/queue.h"

namespace vesk::engines {

// Whether the writer may discard a frame that waited too long (audio, keep-alive) or must send it.
enum class FrameUse { Droppable, Control };

// The sending side of one live connection as the session sees it: the writer's queue and its count of
// frames discarded as stale. Destroying the port drops the queue, which makes the writer close the socket.
class GeminiConnectionPort {
  public:
    virtual ~GeminiConnectionPort() = default;

    // Never waits.
    virtual SendResult queue(std::string message, FrameUse use,
                             std::chrono::steady_clock::time_point now) = 0;
    // Reads and resets the stale count.
    virtual std::uint64_t take_stale() = 0;
};

}  // namespace vesk::engines
