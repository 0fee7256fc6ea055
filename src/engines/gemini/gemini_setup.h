#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "engines/ack_endings.h"
#include "engines/engine_error.h"
#include "engines/service_connection.h"

namespace vesk::engines {

// A connection that ends before the acknowledgement is refused with this text.
inline constexpr char kGeminiSetupClosed[] = "conexão fechada no setup";

// How the wait for the setup acknowledgement reads what arrives on a new connection. Every text that can
// carry a service reply or an address is masked with `key`.
class GeminiSetup : public AckEndings<kGeminiSetupClosed, KeyPlacement::UrlQuery> {
  public:
    using Step = AckStep;
    using Verdict = AckVerdict;

    // "setupComplete" is Ready; "error" is Rejected with its compact JSON; anything else keeps waiting.
    static Verdict on_message(const nlohmann::json& message, std::string_view key);

    // The key goes into a request header: a control character (below 32 other than tab, or 127) would
    // break the request or inject another header, so such a key is refused with MissingConfig
    // "GEMINI_API_KEY inválida" before anything is sent.
    static bool key_fits_header(std::string_view key);
};

}  // namespace vesk::engines
