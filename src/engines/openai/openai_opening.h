#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "engines/engine_error.h"
#include "engines/service_connection.h"

namespace vesk::engines {

// How the wait for the configuration acknowledgement reads what arrives. Every text is masked with `key`.
class OpenAiOpening {
  public:
    using Step = AckStep;
    using Verdict = AckVerdict;

    // "session.updated" is Ready, "error" is Rejected; anything else keeps waiting, deadline unchanged.
    static Verdict on_message(const nlohmann::json& message, std::string_view key);
    // Rejected "conexão fechada na abertura: <reason>".
    static EngineError on_close_frame(std::string_view reason, std::string_view key);
    // Rejected "conexão fechada na abertura".
    static EngineError on_connection_end();
    // ConnectFailed with the error's text.
    static EngineError on_failure(std::string_view what, std::string_view key);
};

}  // namespace vesk::engines
