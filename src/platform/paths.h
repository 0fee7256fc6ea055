#pragma once

#include <filesystem>
#include <optional>

// Where the program keeps its files. On Linux the roles of APPDATA and LOCALAPPDATA are played by the
// variables themselves when set, else by the XDG configuration and data folders.
namespace vesk::platform {

// APPDATA, else $XDG_CONFIG_HOME, else ~/.config; nothing when none can be determined.
std::optional<std::filesystem::path> roaming_data_dir();
// LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share; nothing when none can be determined.
std::optional<std::filesystem::path> local_data_dir();
std::optional<std::filesystem::path> executable_path();
// The folder that holds the running executable, when it can be determined.
inline std::optional<std::filesystem::path> executable_dir() {
    auto path = executable_path();
    if (!path) {
        return std::nullopt;
    }
    return path->parent_path();
}

}  // namespace vesk::platform
