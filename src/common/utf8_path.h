#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Paths to and from the program's UTF-8 text. On Windows a path is UTF-16, and its narrow forms
// (`path(std::string)`, `.string()`) go through the ANSI code page, which cannot hold every name: a
// folder called "Ações" or "Иван" would be mangled or refused. Every conversion goes through these.
namespace vesk {

#ifdef _WIN32
// Through the system's UTF-16 conversion: text that is not UTF-8 gives U+FFFD rather than an exception.
std::filesystem::path path_from_utf8(std::string_view text);
#else
inline std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
#endif

inline std::string utf8_of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace vesk
