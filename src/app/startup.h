#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::app {

// The program's entry, given the arguments after its name: prepares the environment, chooses the
// configuration and dispatches on the first command word. Returns the process exit code.
int main_entry(const std::vector<std::string>& args);

// The path after the first "--config" anywhere in the arguments, else the default path.
std::filesystem::path choose_config_path(const std::vector<std::string>& args,
                                         const std::filesystem::path& default_path);

// Carries an older configuration (and its routing state and transcripts) over to `new_path` once. Returns
// whether anything was copied, or the error text.
std::expected<bool, std::string> migrate_legacy_config(
    const std::filesystem::path& new_path, const std::optional<std::filesystem::path>& legacy_path);

// The one way a failure ends the program: "erro: <message>" on standard error, the message as the whole of
// "falandro-erro.txt" beside the default configuration, exit code 1.
[[noreturn]] void error_exit(std::string_view message);

}  // namespace vesk::app
