#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "engines/engine_error.h"
#include "engines/ws_liveness.h"

namespace vesk::engines {

// Everything an OpenAiEngine is built with; fixed for the engine's life. The timeouts are fields so tests
// can shrink them instead of waiting.
struct OpenAiSettings {
    static constexpr std::string_view kDefaultOrigin = "https://api.openai.com";
    static constexpr std::string_view kPath = "/v1/realtime/translations?model=gpt-realtime-translate";

    std::string api_key;
    std::string url = "wss://api.openai.com" + std::string(kPath);
    // Applies to the connection and, separately, to the wait for the configuration acknowledgement.
    std::chrono::milliseconds connect_timeout{10'000};
    // How long to wait for the service's last message once the input has ended.
    std::chrono::milliseconds close_wait{5'000};
    // Silence this long (and the keep-alive timer's period) sends a short silent frame so the service
    // does not drop an idle session.
    std::chrono::milliseconds keepalive_idle{15'000};
    bool input_transcription = true;
    // How a dead network path is noticed once the session runs.
    WsLiveness liveness;

    // The key from OPENAI_API_KEY (missing, empty or not UTF-8: MissingConfig "OPENAI_API_KEY") and the
    // host from VESK_OPENAI_BASE (default: the public API).
    static std::expected<OpenAiSettings, EngineError> from_environment();
};

// The realtime-translation URL on the host of `origin` (see websocket_url_for_origin: https becomes wss,
// plain http only for loopback hosts). An unusable origin is MissingConfig "VESK_OPENAI_BASE inválida: "
// followed by the reason.
std::expected<std::string, EngineError> openai_url_for_origin(std::string_view origin);

// The Authorization value "Bearer <key>", or MissingConfig "OPENAI_API_KEY inválida" when it holds a
// control character (below 32 other than tab, or 127) that would break or inject request headers.
std::expected<std::string, EngineError> openai_bearer(std::string_view key);

}  // namespace vesk::engines
