#include "app/keys/dotenv.h"

#include "common/env.h"
#include "common/files.h"
#include "common/text.h"

namespace vesk::app {

std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        line = text::trim(line);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        const std::string_view key = text::trim(line.substr(0, eq));
        std::string_view value = text::trim(line.substr(eq + 1));
        while (value.starts_with('"')) {
            value.remove_prefix(1);
        }
        while (value.ends_with('"')) {
            value.remove_suffix(1);
        }
        if (key.empty() || value.empty()) {
            continue;
        }
        pairs.emplace_back(std::string(key), std::string(value));
    }
    return pairs;
}

std::optional<std::filesystem::path> load_dotenv(const std::vector<std::filesystem::path>& candidate_dirs) {
    for (const auto& dir : candidate_dirs) {
        const auto path = dir / ".env";
        auto content = files::read(path);
        if (!content || !text::is_valid_utf8(*content)) {
            continue;
        }
        for (const auto& [key, value] : parse_dotenv(*content)) {
            // A name the system cannot hold (with "=" or NUL) is not a variable at all.
            if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
                continue;
            }
            if (!env::get(key)) {
                env::set_from_dotenv(key, value);
            }
        }
        return path;
    }
    return std::nullopt;
}

}  // namespace vesk::app
