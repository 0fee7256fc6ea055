/*
 * Turns a .env file into environment settings. load_dotenv picks the first usable file,
 * parse_dotenv splits it into pairs, and dotenv_may_set decides which of them may pass; refused
 * names are collected for the log.
 */
#include "app/keys/dotenv.h"

#include <algorithm>
#include <array>

#include "common/env.h"
#include "common/files.h"
#include "common/text.h"

namespace vesk::app {

std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        // The line is consumed before any `continue`, so each pass makes progress. A last line
        // without a newline takes the whole rest and ends the loop.
        text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        line = text::trim(line);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        // The first "=" splits, so `A=x=1` gives the value `x=1`.
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        const std::string_view key = text::trim(line.substr(0, eq));
        std::string_view value = text::trim(line.substr(eq + 1));
        // Quotes go after the trim, so spaces inside them survive. They need not be paired, and a
        // value of only quotes ends up empty and is skipped below.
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

namespace {

// A name as the log shows it: whatever a file holds, no control character or escape reaches the log.
std::string loggable_name(std::string_view name) {
    std::string out;
    for (const char c : name.substr(0, 64)) {
        const bool plain =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        out += plain ? c : '?';
    }
    return name.size() > 64 ? out + "..." : out;
}

}  // namespace

bool dotenv_may_set(std::string_view name) {
    // Keep the size equal to the number of names: with fewer, the spare elements would be empty
    // and an empty name would match. The comparison is exact, case included.
    static constexpr std::array<std::string_view, 7> kAllowed = {
        "GEMINI_API_KEY",      "OPENAI_API_KEY",           "VESK_CAPTURE_BUFFER_MS",
        "VESK_RENDER_FILL_MS", "VESK_SPEECH_PREBUFFER_MS", "VESK_VAD_END_MS",
        "VESK_MMCSS"};
    return std::find(kAllowed.begin(), kAllowed.end(), name) != kAllowed.end();
}

std::optional<LoadedDotenv> load_dotenv(const std::vector<std::filesystem::path>& candidate_dirs) {
    for (const auto& dir : candidate_dirs) {
        const auto path = dir / ".env";
        auto content = files::read_regular(path, kMaxDotenvBytes);
        // A file that cannot be used does not end the search; the next folder is tried.
        if (!content || !text::is_valid_utf8(*content)) {
            continue;
        }
        LoadedDotenv loaded{.file = path, .ignored = {}};
        for (const auto& [key, value] : parse_dotenv(*content)) {
            if (!dotenv_may_set(key)) {
                auto shown = loggable_name(key);
                // Compared as shown, so `A-B` and `A.B`, both "A?B", are listed once.
                if (std::find(loaded.ignored.begin(), loaded.ignored.end(), shown) == loaded.ignored.end()) {
                    loaded.ignored.push_back(std::move(shown));
                }
                continue;
            }
            // A value the system cannot hold (with NUL) is not a value at all.
            if (value.find('\0') != std::string::npos) {
                continue;
            }
            if (!env::get(key)) {
                env::set_from_dotenv(key, value);
            }
        }
        return loaded;
    }
    return std::nullopt;
}

}  // namespace vesk::app
