#pragma once

#include <string>
#include <string_view>

#include "engines/engine_error.h"
#include "engines/mask_secret.h"

namespace vesk::engines {

// How the wait for a configuration's acknowledgement fails other than by the service's answer; alike for
// every service but for the words naming its opening in the texts (`Closed`, such as "conexão fechada na
// abertura") and where its key travels, which decides the masking.
template <const char* Closed, KeyPlacement Placement>
struct AckEndings {
    // Rejected "<Closed>: <reason>".
    static EngineError on_close_frame(std::string_view reason, std::string_view key) {
        return EngineError::rejected(
            mask_secret(std::string(Closed) + ": " + std::string(reason), key, Placement));
    }
    // Rejected "<Closed>".
    static EngineError on_connection_end() { return EngineError::rejected(Closed); }
    // ConnectFailed with the failure's text.
    static EngineError on_failure(std::string_view what, std::string_view key) {
        return EngineError::connect_failed(mask_secret(what, key, Placement));
    }
};

}  // namespace vesk::engines
