/*
 * Finds the user's data folders and the program's own path. Both folder lookups share one fallback
 * chain: a Windows-style variable, then the XDG one, then a folder under the home directory. The
 * folders are neither created nor checked for existence, and an empty result means that no source
 * gave a path.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include "common/env.h"

namespace vesk::platform {

namespace {

std::optional<std::filesystem::path> nonempty_env_path(const char* name) {
    auto value = env::get(name);
    if (!value || value->empty()) {
        return std::nullopt;
    }
    return std::filesystem::path(*value);
}

std::optional<std::filesystem::path> home_dir() {
    if (auto home = nonempty_env_path("HOME")) {
        return home;
    }
    // Reached when HOME is unset or empty. The entry lives in storage getpwuid may reuse, so the
    // path is copied out at once.
    if (const passwd* pw = ::getpwuid(::getuid());
        pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != 0) {
        return std::filesystem::path(pw->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> xdg_dir(const char* windows_var, const char* xdg_var,
                                             const char* home_rel) {
    // Taken even when relative, unlike the XDG value below.
    if (auto dir = nonempty_env_path(windows_var)) {
        return dir;
    }
    // XDG says relative values are invalid and must be ignored.
    if (auto dir = nonempty_env_path(xdg_var); dir && dir->is_absolute()) {
        return dir;
    }
    if (auto home = home_dir()) {
        return *home / home_rel;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> roaming_data_dir() {
    return xdg_dir("APPDATA", "XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> local_data_dir() {
    return xdg_dir("LOCALAPPDATA", "XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return std::nullopt;
    }
    return path;
}

}  // namespace vesk::platform
