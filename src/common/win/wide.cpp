/*
 * Converts text between UTF-8 and the UTF-16 that Win32 calls expect, and turns system error codes
 * into messages or portable error codes. Both conversions measure first, then allocate exactly and
 * convert, and the message and path helpers are built on them.
 */
#include "common/win/wide.h"

#include <climits>

#include "common/utf8_path.h"

namespace vesk::win {

std::wstring to_wide(std::string_view utf8) {
    // The API counts in int, so longer input gives an empty string, the same result as empty
    // input.
    if (utf8.empty() || utf8.size() > INT_MAX) {
        return {};
    }
    const int size = static_cast<int>(utf8.size());
    // Passing the length keeps a terminator out of the count: the two bytes of "é" give n = 1.
    // With no flags set, malformed bytes become U+FFFD instead of failing.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
    return out;
}

std::string to_utf8(std::wstring_view utf16) {
    if (utf16.empty() || utf16.size() > INT_MAX) {
        return {};
    }
    const int size = static_cast<int>(utf16.size());
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), n, nullptr, nullptr);
    return out;
}

std::string system_message(DWORD code) {
    wchar_t* text = nullptr;
    // The system allocates the text, hence the LocalFree below. Inserts are ignored because there
    // are no arguments to fill them.
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message;
    if (n > 0 && text != nullptr) {
        message = to_utf8(std::wstring_view(text, n));
    }
    ::LocalFree(text);
    // System messages end in a full stop and a line break, which would get in the way inside a
    // longer sentence.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                                message.back() == '.')) {
        message.pop_back();
    }
    return message.empty() ? "erro " + std::to_string(code) : message;
}

// Listed codes become generic conditions that callers can compare with std::errc; the rest keep
// their number in the system category.
std::error_code error_from(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
            return std::make_error_code(std::errc::no_such_file_or_directory);
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
            return std::make_error_code(std::errc::permission_denied);
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return std::make_error_code(std::errc::file_exists);
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return std::make_error_code(std::errc::device_or_resource_busy);
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return std::make_error_code(std::errc::no_space_on_device);
        case ERROR_DIRECTORY:
            return std::make_error_code(std::errc::not_a_directory);
        case ERROR_FILENAME_EXCED_RANGE:
            return std::make_error_code(std::errc::filename_too_long);
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return std::make_error_code(std::errc::not_enough_memory);
        default:
            return {static_cast<int>(code), std::system_category()};
    }
}

}  // namespace vesk::win

namespace vesk {

// Goes through UTF-16 because on Windows a path built from narrow text is read in the ANSI code
// page.
std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(win::to_wide(text));
}

}  // namespace vesk
