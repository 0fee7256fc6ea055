/*
 * Decides, message by message, whether a new connection's setup was accepted or refused, and
 * screens a key's bytes before it goes into a header.
 */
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

bool GeminiSetup::key_fits_header(std::string_view key) {
    return std::none_of(key.begin(), key.end(), [](char c) {
        // Where plain char is signed, a byte such as 0xC3 would compare as -61, fall below 32 and
        // be refused; as unsigned it is 195 and passes.
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 32 && byte != '\t') || byte == 127;
    });
}

}  // namespace vesk::engines
