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

// A .env larger than this is not read.
inline constexpr std::size_t kMaxDotenvBytes = 64 * 1024;

// Whether a .env may set the variable: the two API keys and the program's own tuning variables. A .env
// lies in whatever folder the program starts from (a cloned repository, a download), so nothing it says
// may reach the system's libraries (loaders, toolkit modules, data folders) or decide where a key travels
// (service and account origins, trusted authorities).
bool dotenv_may_set(std::string_view name);

struct LoadedDotenv {
    std::filesystem::path file;
    // The names it may not set, each once, in file order, as the log may show them (letters, digits and
    // "_"; anything else is "?").
    std::vector<std::string> ignored;
};

// Loads the first ".env" in the candidate folders (the working folder, then the executable's) that is a
// regular file of at most kMaxDotenvBytes and reads as text: the variables it may set are set only where
// the process does not have them yet. Nothing when no file was used.
std::optional<LoadedDotenv> load_dotenv(const std::vector<std::filesystem::path>& candidate_dirs);

}  // namespace vesk::app
