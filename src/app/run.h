#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vesk::app {

struct RunOptions {
    // Started by the program's own restart: wait for the previous process to let go instead of refusing.
    bool restarted = false;
    // The .env read at start, and the names in it that it may not set (the run logs them).
    std::optional<std::filesystem::path> dotenv_file;
    std::vector<std::string> dotenv_ignored;
};

// A translator run with the configuration at `config_path`: the exit code once the run has ended, or the
// text for the error exit when it could not start.
std::expected<int, std::string> run(const std::filesystem::path& config_path, const RunOptions& options = {});

}  // namespace vesk::app
