#pragma once

#include <cstdint>
#include <string_view>

namespace vesk::pipeline {

// Outbound: the user's microphone to the call. Inbound: the call to the user's headphones.
enum class Direction : std::uint8_t { Outbound = 0, Inbound = 1 };

// "saída" / "entrada": prefixes the log lines and fills the device-conflict messages.
constexpr std::string_view label(Direction d) {
    return d == Direction::Outbound ? "saída" : "entrada";
}

}  // namespace vesk::pipeline
