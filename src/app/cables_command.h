#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "audio/virtual_cables.h"

namespace vesk::app {

// The "cables" command: creates the two virtual cables in the running sound server when they are missing;
// with "--persist" also writes them into the server's own start-up configuration, so they come back after
// every restart; with "--remove" deletes those files again and takes the cables out of the running server.
// `options` are the words after "cables"; `places` where the server reads the user's configuration (the
// user's own when not given). The text to print, or the error text for the error exit.
std::expected<std::string, std::string> cables_command(
    const std::vector<std::string>& options = {},
    const std::optional<audio::CableConfigPlaces>& places = std::nullopt);

// The text for a finished creation.
std::string cables_report(const audio::CablesResult& result);

}  // namespace vesk::app
