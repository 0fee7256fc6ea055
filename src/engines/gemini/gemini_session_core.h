#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engines/engine_error.h"
#include "engines/engine_event.h"
#include "engines/gemini/gemini_connection_port.h"
#include "engines/gemini/gemini_settings.h"
#include "engines/resampler.h"

namespace vesk::engines {

// How a connection ended: the service's close frame, the stream ending without one, or a read error.
// The setup wait answers each differently; the running session only needs the reason.
enum class GeminiEnd { CloseFrame, Dropped, Failed };

// One item of the session's shared inbound queue: a service message, or the end of a connection.
struct GeminiInbound {
    std::uint64_t generation = 0;
    std::optional<nlohmann::json> message;  // nothing: the connection closed
    // For a closed connection: the close frame's reason, the read error's text (masked), or empty when
    // the stream just ended.
    std::string close_reason;
    GeminiEnd end = GeminiEnd::CloseFrame;
};

// The decisions of one Gemini session, free of sockets and timers: the session task feeds it what
// happened (caller audio, the input's end, service messages, connection ends, the switch-over's result,
// the clock) and carries out what it asks for (events for the caller, a switch-over to start). Outgoing
// messages go straight to the current connection's port.
class GeminiSessionCore {
  public:
    using Clock = std::chrono::steady_clock;

    // A switch-over to start, resuming with `handle` when there is one.
    struct Reconnect {
        std::optional<std::string> handle;
    };

    GeminiSessionCore(GeminiSettings settings, std::string target_language,
                      std::unique_ptr<GeminiConnectionPort> first, Clock::time_point now);

    void on_chunk(std::span<const float> chunk, Clock::time_point now);
    void on_input_end(Clock::time_point now);
    // The keep-alive and the end grace; call it once next_deadline() has passed (earlier calls do nothing).
    void on_timer(Clock::time_point now);
    void on_inbound(const GeminiInbound& item, Clock::time_point now);
    // The result of the switch-over. On success the connection becomes current and its generation is
    // returned, for tagging what its reader delivers.
    std::optional<std::uint64_t> on_reconnected(
        std::expected<std::unique_ptr<GeminiConnectionPort>, EngineError> result, Clock::time_point now);

    // The earliest instant on_timer has something to do, if any.
    std::optional<Clock::time_point> next_deadline() const;

    // Events for the caller, in order, since the last call.
    std::vector<EngineEvent> take_events();
    // A switch-over the session task must start, once per request.
    std::optional<Reconnect> take_reconnect();

    // Error or Closed was produced; the connections have been released.
    bool finished() const { return finished_; }
    bool input_open() const { return input_open_; }
    bool reconnecting() const { return reconnecting_; }
    // The connection replaced by the last switch-over is still being read.
    bool draining() const { return retiring_ != nullptr; }
    std::uint64_t current_generation() const { return generation_; }
    const std::optional<std::string>& resumption_handle() const { return handle_; }
    std::uint64_t dropped_frames() const { return dropped_; }

  private:
    void handle_message(const nlohmann::json& message, std::uint64_t generation, Clock::time_point now);
    // `audio`: set when the content carried audio; `turn_over`: when it says the turn is complete.
    void handle_server_content(const nlohmann::json& content, bool& active, bool& audio, bool& turn_over,
                               Clock::time_point now);
    // Leaves out silence beyond the catch-up pause while the catch-up lasts.
    std::vector<float> catch_up(std::vector<float> samples, Clock::time_point now);
    void handle_closed(const GeminiInbound& item);
    // The old connection is done: release it and handle what the new one delivered meanwhile.
    void end_drain(Clock::time_point now);
    void emit(EngineEvent event);
    void finish(EngineEvent last);
    std::string masked(std::string_view text) const;

    GeminiSettings settings_;
    std::string target_language_;

    std::unique_ptr<GeminiConnectionPort> current_;
    std::uint64_t generation_ = 0;
    std::optional<std::uint64_t> retired_generation_;
    // The old connection while it drains, with its two deadlines, and what the new one delivered meanwhile
    // (held so the two connections' replies never interleave).
    std::unique_ptr<GeminiConnectionPort> retiring_;
    std::optional<Clock::time_point> drain_quiet_until_;
    std::optional<Clock::time_point> drain_until_;
    std::vector<GeminiInbound> held_;
    std::optional<Clock::time_point> held_since_;  // the first reply held

    // After a drain: how much silence may still be left out, until when, and the silence run so far.
    std::size_t catch_up_budget_ = 0;
    Clock::time_point catch_up_until_;
    std::size_t silent_run_ = 0;

    Resampler input_resampler_;
    std::optional<Resampler> output_resampler_;
    std::uint32_t output_rate_hz_ = 0;

    std::optional<std::string> handle_;
    bool input_open_ = true;
    bool reconnecting_ = false;
    bool reconnect_requested_ = false;
    bool reconnect_resumes_ = false;  // the pending switch-over's setup carries a handle
    bool current_closed_ = false;     // the current connection ended while the switch-over was pending
    bool finished_ = false;
    Clock::time_point last_audio_;
    std::optional<Clock::time_point> end_deadline_;
    std::uint64_t dropped_ = 0;

    std::vector<EngineEvent> events_;
};

}  // namespace vesk::engines
