/*
 * Reads WebSocket messages as JSON objects and looks up their members, with unusable input giving
 * an empty result instead of an exception.
 */
#include "engines/service_message.h"

namespace vesk::engines {

std::optional<nlohmann::json> read_service_message(const WsMessage& message) {
    if (message.kind != WsMessage::Kind::Text && message.kind != WsMessage::Kind::Binary) {
        return std::nullopt;
    }
    auto parsed = nlohmann::json::parse(message.data, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) {
        return std::nullopt;  // also the parse failure, which reads as "discarded"
    }
    return parsed;
}

const nlohmann::json& member(const nlohmann::json& message, const char* name) {
    // Static, so the returned reference outlives the call. A found member is a reference into
    // `message` and lasts only as long as that does.
    static const nlohmann::json null_value;
    if (!message.is_object()) {
        return null_value;
    }
    const auto it = message.find(name);
    return it == message.end() ? null_value : *it;
}

}  // namespace vesk::engines
