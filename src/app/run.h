#pragma once

#include <filesystem>
#include <string>

namespace vesk::app {

// A translator run with the configuration at `config_path`. Returns only when the run cannot start, with
// the text for the error exit; a run that starts ends the process itself.
std::string run(const std::filesystem::path& config_path);

}  // namespace vesk::app
