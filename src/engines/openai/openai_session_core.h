#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engines/engine_event.h"
#include "engines/queue.h"
#include "engines/resampler.h"

namespace vesk::engines {

// Where the session's outgoing frames go: a non-blocking queue onto the writer, and the writer's count of
// stale frames it discarded since the last look (read and reset).
struct OpenAiFrameOutlet {
    std::function<SendResult(std::string json, bool droppable)> queue;
    std::function<std::uint64_t()> take_stale;
};

// The running session of the realtime-translation service as a plain state machine: the session task feeds
// it what happened (caller audio, the keep-alive tick, the input end, service frames, the close deadline) and
// delivers the events each step returns, in order. No clock or socket inside, so every rule is testable
// without a network.
class OpenAiSessionCore {
  public:
    using Clock = std::chrono::steady_clock;
    using Events = std::vector<EngineEvent>;

    static constexpr std::uint32_t kServiceRateHz = 24'000;
    static constexpr double kUsdPerMinute = 0.034;
    static constexpr std::size_t kKeepaliveSamples = 2'400;  // 100 ms at 24 kHz

    OpenAiSessionCore(std::string api_key, std::chrono::milliseconds keepalive_idle,
                      std::chrono::milliseconds close_wait, OpenAiFrameOutlet outlet, Clock::time_point now);

    // The keep-alive timer fired: after `keepalive_idle` without caller audio, a 100 ms silent frame.
    Events on_tick(Clock::time_point now);
    // A chunk of caller audio at 48 kHz.
    Events on_chunk(std::span<const float> chunk_48k, Clock::time_point now);
    // The caller dropped its audio sender: "session.close" goes out and the close deadline starts.
    Events on_input_end(Clock::time_point now);
    // A service message (already parsed JSON; other frames never reach here).
    Events on_message(const nlohmann::json& message);
    // The service sent a close frame with this reason (may be empty).
    Events on_close_frame(std::string_view reason);
    // The connection ended without a close frame.
    Events on_connection_end();
    Events on_read_error(std::string_view what);
    // The close deadline passed without the service's last word.
    Events on_close_deadline();

    bool input_open() const { return input_open_; }
    std::optional<Clock::time_point> close_deadline() const { return close_deadline_; }
    // Error or Closed has been returned; nothing else will be.
    bool finished() const { return finished_; }
    std::uint64_t dropped_frames() const { return dropped_frames_; }

  private:
    Events finish(EngineEvent last);
    std::string masked(std::string_view text) const;

    std::string api_key_;
    std::chrono::milliseconds keepalive_idle_;
    std::chrono::milliseconds close_wait_;
    OpenAiFrameOutlet outlet_;
    Resampler input_resampler_;
    Resampler output_resampler_;

    bool input_open_ = true;
    bool finished_ = false;
    Clock::time_point last_audio_;
    // Queued audio not yet reported as Usage, in 24 kHz samples: whole samples add up exactly, where
    // repeated additions of 0.02 s would drift past or short of 1.0.
    std::uint64_t billed_samples_ = 0;
    std::uint64_t dropped_frames_ = 0;  // never reset
    std::optional<Clock::time_point> close_deadline_;
};

}  // namespace vesk::engines
