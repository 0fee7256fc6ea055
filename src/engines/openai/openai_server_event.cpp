/*
 * Turns a parsed service message into a typed event, checking a member's presence and type before
 * using it, so a malformed delta becomes Ignored rather than an exception. The error text builder
 * is shared with the opening handshake, which reads "error" messages itself.
 */
#include "engines/openai/openai_server_event.h"

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "engines/pcm.h"

namespace vesk::engines {
namespace {

// Returns null unless `object` is a JSON object with a string under `name`. The pointer refers
// into `object`, so it is valid only while that value lives unchanged.
const std::string* string_member(const nlohmann::json& object, const char* name) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) {
        return nullptr;
    }
    return it->get_ptr<const std::string*>();
}

}  // namespace

std::string openai_error_text(const nlohmann::json& error_object) {
    const std::string* label = string_member(error_object, "code");
    if (label == nullptr) {
        label = string_member(error_object, "type");
    }
    const std::string* message = string_member(error_object, "message");
    // A null "code" with type "invalid" and message "bad rate" gives "invalid: bad rate"; the
    // separator stays even when the message is missing.
    std::string text = label != nullptr ? *label : std::string("erro");
    text += ": ";
    if (message != nullptr) {
        text += *message;
    }
    return text;
}

OpenAiServerEvent OpenAiServerEvent::from_json(const nlohmann::json& message) {
    const std::string* type = string_member(message, "type");
    if (type == nullptr) {
        return {Ignored{}};
    }
    if (*type == "session.updated") {
        return {SessionUpdated{}};
    }
    if (*type == "session.closed") {
        return {SessionClosed{}};
    }
    if (*type == "error") {
        static const nlohmann::json kNone;
        const auto it = message.find("error");
        return {Error{openai_error_text(it == message.end() ? kNone : *it)}};
    }
    const bool audio = *type == "session.output_audio.delta";
    const bool input_text = *type == "session.input_transcript.delta";
    const bool output_text = *type == "session.output_transcript.delta";
    if (!audio && !input_text && !output_text) {
        return {Ignored{}};
    }
    // The three delta types share this check; past it they differ in whether the string is plain
    // text or Base64 audio.
    const std::string* delta = string_member(message, "delta");
    if (delta == nullptr) {
        return {Ignored{}};
    }
    if (input_text) {
        return {InputTranscript{*delta}};
    }
    if (output_text) {
        return {OutputTranscript{*delta}};
    }
    const auto pcm = base64::decode(*delta);
    if (!pcm) {
        return {Ignored{}};
    }
    return {AudioDelta{pcm16_to_float(*pcm)}};
}

}  // namespace vesk::engines
