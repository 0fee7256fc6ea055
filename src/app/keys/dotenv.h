#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::app {

// The KEY=value pairs of a .env text, in file order; comments, blank lines and lines without "=", an
// empty key or an empty value are skipped; double quotes around a value are not part of it.
std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text);

// Loads the first ".env" that can be read as text from the candidate folders (the working folder, then the
// executable's): its variables are set only where the process does not have them yet. Returns the file
// used, if any.
std::optional<std::filesystem::path> load_dotenv(const std::vector<std::filesystem::path>& candidate_dirs);

}  // namespace vesk::app
