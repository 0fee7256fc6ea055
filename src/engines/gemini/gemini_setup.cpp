#include "engines/gemini/gemini_setup.h"

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "engines/gemini/gemini_messages.h"
#include "engines/mask_secret.h"

namespace vesk::engines {

GeminiSetup::Verdict GeminiSetup::on_message(const nlohmann::json& message, std::string_view key) {
    if (!message.is_object()) {
        return {};
    }
    if (message.contains("setupComplete")) {
        return {Step::Ready, {}};
    }
    if (const auto error = message.find("error"); error != message.end()) {
        return {Step::Failed,
                EngineError::rejected(mask_secret(gemini_error_text(*error), key, KeyPlacement::UrlQuery))};
    }
    return {};
}

EngineError GeminiSetup::on_close_frame(std::string_view reason, std::string_view key) {
    return EngineError::rejected(
        mask_secret("conexão fechada no setup: " + std::string(reason), key, KeyPlacement::UrlQuery));
}

EngineError GeminiSetup::on_connection_end() {
    return EngineError::rejected("conexão fechada no setup");
}

EngineError GeminiSetup::on_failure(std::string_view what, std::string_view key) {
    return EngineError::connect_failed(mask_secret(what, key, KeyPlacement::UrlQuery));
}

bool GeminiSetup::key_fits_header(std::string_view key) {
    return std::none_of(key.begin(), key.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 32 && byte != '\t') || byte == 127;
    });
}

}  // namespace vesk::engines
