#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vesk::engines {

// One WebSocket message as received, without the transport.
struct WsMessage {
    enum class Kind { Text, Binary, Ping, Pong, Other };

    WsMessage() = default;
    WsMessage(Kind k, std::string d) : kind(k), data(std::move(d)) {}

    Kind kind = Kind::Text;
    std::string data;
};

// The JSON object a service sent in a frame: text frames parse from their text, binary frames from their
// bytes. Control frames, anything that is not valid JSON and JSON that is not an object read as nothing.
std::optional<nlohmann::json> read_service_message(const WsMessage& message);

// A member of a service message; a missing member (or a non-object) reads as null.
const nlohmann::json& member(const nlohmann::json& message, const char* name);

}  // namespace vesk::engines
