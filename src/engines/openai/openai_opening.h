#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "engines/ack_endings.h"
#include "engines/engine_error.h"
#include "engines/service_connection.h"

namespace vesk::engines {

// A connection that ends before the acknowledgement is refused with this text.
inline constexpr char kOpenAiOpeningClosed[] = "conexão fechada na abertura";

// How the wait for the configuration acknowledgement reads what arrives. Every text is masked with `key`.
class OpenAiOpening : public AckEndings<kOpenAiOpeningClosed, KeyPlacement::Header> {
  public:
    using Step = AckStep;
    using Verdict = AckVerdict;

    // "session.updated" is Ready, "error" is Rejected; anything else keeps waiting, deadline unchanged.
    static Verdict on_message(const nlohmann::json& message, std::string_view key);
};

}  // namespace vesk::engines
