#pragma once

#include "engines/gemini/gemini_connector.h"

namespace vesk::engines {

// Connections to the real service: a TLS WebSocket to the settings' URL with the key in the
// x-goog-api-key header (never in the URL, so it stays out of proxy and server logs), the setup message,
// and the wait for "setupComplete".
class GeminiWsConnector final : public GeminiConnector {
  public:
    asio::awaitable<GeminiConnectResult> connect(GeminiSettings settings, std::string target_language,
                                                 std::optional<std::string> handle) const override;
};

}  // namespace vesk::engines
