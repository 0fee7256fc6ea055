#pragma once

#include <optional>
#include <string>

namespace vesk::test {

// Why the private sound server cannot be used (PULSE_SERVER unset or the server not answering), or
// nothing when it can. Tests that need it skip with this reason: scripts/test starts it for them.
std::optional<std::string> sound_server_unavailable();

// Runs pactl against the server in PULSE_SERVER; its standard output, or nothing when it failed.
std::optional<std::string> pactl(const std::string& arguments);

}  // namespace vesk::test
