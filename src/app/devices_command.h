#pragma once

#include <expected>
#include <string>

namespace vesk::app {

// The "devices" command: the full text to print on standard output, or the error text for the error exit.
std::expected<std::string, std::string> devices_command();

}  // namespace vesk::app
