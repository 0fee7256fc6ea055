/*
 * Judges each message that arrives while a new session waits for its configuration to be accepted;
 * unrelated or malformed messages leave the wait running.
 */
#include "engines/openai/openai_opening.h"

#include <nlohmann/json.hpp>

#include "engines/mask_secret.h"
#include "engines/openai/openai_server_event.h"

namespace vesk::engines {

OpenAiOpening::Verdict OpenAiOpening::on_message(const nlohmann::json& message, std::string_view key) {
    const std::string* type = nullptr;
    if (message.is_object()) {
        const auto it = message.find("type");
        if (it != message.end() && it->is_string()) {
            type = it->get_ptr<const std::string*>();
        }
    }
    if (type == nullptr) {
        return {};
    }
    if (*type == "session.updated") {
        return {Step::Ready, {}};
    }
    if (*type == "error") {
        // With no "error" member the null value yields the text "erro: ", so the opening still
        // fails with a message.
        static const nlohmann::json kNone;
        const auto it = message.find("error");
        const std::string text = openai_error_text(it == message.end() ? kNone : *it);
        return {Step::Failed, EngineError::rejected(mask_secret(text, key, KeyPlacement::Header))};
    }
    return {};
}

}  // namespace vesk::engines
