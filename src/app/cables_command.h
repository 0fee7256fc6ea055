#pragma once

#include <expected>
#include <string>

#include "audio/virtual_cables.h"

namespace vesk::app {

// The "cables" command: creates the two virtual cables in the running sound server when they are missing
// and explains how to keep them. The text to print, or the error text for the error exit.
std::expected<std::string, std::string> cables_command();

// The text for a finished creation.
std::string cables_report(const audio::CablesResult& result);

}  // namespace vesk::app
