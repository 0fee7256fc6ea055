#pragma once

// Windows-only helpers shared by the win/ backends: UTF-8 <-> UTF-16 and the system's error codes.

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace vesk::win {

// Invalid input becomes U+FFFD: every text crossing here is ours (UTF-8) or the system's (UTF-16).
std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view utf16);

// A system error as the portable condition callers compare with (no_such_file_or_directory,
// permission_denied, ...) where one fits, else the system's own code.
std::error_code error_from(DWORD code);
inline std::error_code last_error() {
    return error_from(::GetLastError());
}

// The system's own text for one of its error codes, without the trailing line break and full stop.
std::string system_message(DWORD code);

// Closes a handle at the end of a scope.
class UniqueHandle {
  public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE h) : handle_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    HANDLE get() const { return handle_; }
    HANDLE release() { return std::exchange(handle_, nullptr); }
    explicit operator bool() const { return handle_ != nullptr; }
    void reset() {
        if (handle_ != nullptr) {
            ::CloseHandle(std::exchange(handle_, nullptr));
        }
    }

  private:
    HANDLE handle_ = nullptr;
};

}  // namespace vesk::win
