#include "platform/paths.h"

#include <windows.h>
// After windows.h, whose types they use.
#include <knownfolders.h>
#include <shlobj.h>

#include "common/env.h"
#include "common/win/wide.h"
#include "common/utf8_path.h"

namespace vesk::platform {

namespace {

// The variable when set (a user or a test may point it elsewhere), else the shell's own folder.
std::optional<std::filesystem::path> data_dir(const char* variable, REFKNOWNFOLDERID folder) {
    if (auto value = env::get(variable); value && !value->empty()) {
        return path_from_utf8(*value);
    }
    wchar_t* path = nullptr;
    std::optional<std::filesystem::path> out;
    if (SUCCEEDED(::SHGetKnownFolderPath(folder, KF_FLAG_DEFAULT, nullptr, &path)) && path != nullptr &&
        *path != L'\0') {
        out = std::filesystem::path(path);
    }
    ::CoTaskMemFree(path);
    return out;
}

}  // namespace

std::optional<std::filesystem::path> roaming_data_dir() {
    return data_dir("APPDATA", FOLDERID_RoamingAppData);
}

std::optional<std::filesystem::path> local_data_dir() {
    return data_dir("LOCALAPPDATA", FOLDERID_LocalAppData);
}

std::optional<std::filesystem::path> executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            return std::nullopt;
        }
        // A full buffer may hold a cut name: try again with more room.
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        if (buffer.size() >= 32768) {
            return std::nullopt;
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace vesk::platform
