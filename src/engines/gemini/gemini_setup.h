#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "engines/engine_error.h"
#include "engines/service_connection.h"

namespace vesk::engines {

// How the wait for the setup acknowledgement reads what arrives on a new connection. Every text that can
// carry a service reply or an address is masked with `key`.
class GeminiSetup {
  public:
    using Step = AckStep;
    using Verdict = AckVerdict;

    // "setupComplete" is Ready; "error" is Rejected with its compact JSON; anything else keeps waiting.
    static Verdict on_message(const nlohmann::json& message, std::string_view key);
    // Rejected "conexão fechada no setup: <reason>".
    static EngineError on_close_frame(std::string_view reason, std::string_view key);
    // Rejected "conexão fechada no setup".
    static EngineError on_connection_end();
    // ConnectFailed with the failure's text.
    static EngineError on_failure(std::string_view what, std::string_view key);

    // The key goes into a request header: a control character (below 32 other than tab, or 127) would
    // break the request or inject another header, so such a key is refused with MissingConfig
    // "GEMINI_API_KEY inválida" before anything is sent.
    static bool key_fits_header(std::string_view key);
};

}  // namespace vesk::engines
