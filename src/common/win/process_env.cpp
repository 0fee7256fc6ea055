#include "common/process_env.h"

#include <algorithm>

#include "common/win/wide.h"

namespace vesk::env::process {

// Only the Win32 environment block is used: the C runtime keeps a copy of its own that
// SetEnvironmentVariableW does not update, and its narrow view goes through the ANSI code page.

std::optional<std::string> get(const std::string& name) {
    const std::wstring wide_name = win::to_wide(name);
    if (wide_name.empty()) {
        return std::nullopt;
    }
    std::wstring value(64, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n =
            ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            // An empty value is set; a missing one says so.
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
                return std::nullopt;
            }
            return std::string();
        }
        if (n < value.size()) {
            value.resize(n);
            return win::to_utf8(value);
        }
        value.resize(n);  // n counts the terminating null when the buffer was too small
    }
}

void set(const std::string& name, const std::string& value) {
    ::SetEnvironmentVariableW(win::to_wide(name).c_str(), win::to_wide(value).c_str());
}

void unset(const std::string& name) {
    ::SetEnvironmentVariableW(win::to_wide(name).c_str(), nullptr);
}

std::vector<std::string> entries() {
    std::vector<std::string> out;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (block == nullptr) {
        return out;
    }
    for (const wchar_t* entry = block; *entry != L'\0';) {
        const std::wstring_view text(entry);
        out.push_back(win::to_utf8(text));
        entry += text.size() + 1;
    }
    ::FreeEnvironmentStringsW(block);
    return out;
}

bool same_name(std::string_view a, std::string_view b) {
    // Names are compared the way the system does, without regard to (ASCII) case.
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

}  // namespace vesk::env::process
