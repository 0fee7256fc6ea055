#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "engines/ws_liveness.h"

namespace vesk::engines {

// Fixed when the engine is built; every session of the engine uses the same values. Tests shrink the
// durations instead of sleeping.
struct GeminiSettings {
    static constexpr std::string_view kDefaultBase = "https://generativelanguage.googleapis.com";
    static constexpr std::string_view kModel = "gemini-3.5-live-translate-preview";

    std::string api_key;
    std::string model{kModel};
    // The WebSocket endpoint (see gemini_url_for_base); the key travels in a header, never in it.
    std::string url;
    // For the connection and, separately, for the setup acknowledgement.
    std::chrono::milliseconds connect_timeout{10'000};
    // After the input ends: how long without translated output before the session closes.
    std::chrono::milliseconds end_grace{2'000};
    // Silence from the caller longer than this sends 100 ms of zeros so the service keeps the session.
    std::chrono::milliseconds keep_alive_idle{15'000};
    // After a switch-over the old connection still delivers the translation of the audio it had: it is read
    // until it closes, says its turn is complete, sends no audio for `drain_after_audio` once it has sent
    // some (or for `drain_quiet` when it sends none), or the drain limit passes, and its replies play before
    // the new connection's.
    std::chrono::milliseconds drain_quiet{2'000};
    std::chrono::milliseconds drain_after_audio{600};
    std::chrono::milliseconds drain_limit{10'000};
    // What the new connection delivered while held plays behind the old one's tail: for as long as it was
    // held, and at most this long after, silence beyond `catch_up_pause` in the audio that follows is left
    // out, so the delay comes back to the run's usual.
    std::chrono::milliseconds catch_up_window{3'000};
    std::chrono::milliseconds catch_up_pause{150};
    // How a dead network path is noticed once a connection is set up.
    WsLiveness liveness;
    bool echo_target_language = false;
    bool session_resumption = true;
};

// The WebSocket endpoint for an API origin such as "https://generativelanguage.googleapis.com" (see
// websocket_url_for_origin: https gives wss, plain http only for loopback hosts). The error is a short
// Portuguese reason.
std::expected<std::string, std::string> gemini_url_for_base(std::string_view base);

// The settings for `api_key` with the endpoint taken from VESK_GEMINI_BASE (the public origin when it is
// unset or blank). Fails with the reason the variable is unusable.
std::expected<GeminiSettings, std::string> gemini_settings_from_environment(std::string api_key);

}  // namespace vesk::engines
