#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vesk::files {

// The whole file as bytes.
std::expected<std::string, std::error_code> read(const std::filesystem::path& path);

// The same for a file found in a place others may write to: only a regular file of at most `max_bytes` is
// read (a pipe would block the reader, a link to a device could go on for ever). Anything else is
// invalid_argument; a larger file is file_too_large.
std::expected<std::string, std::error_code> read_regular(const std::filesystem::path& path,
                                                         std::size_t max_bytes);

// Replaces the file's content without ever leaving a truncated file behind: the text goes to a temporary
// file beside it, is flushed to disk and renamed over the old one.
std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path,
                                                  std::string_view content);

// Like write_atomic, for files that hold secrets: the new file is created readable by its owner only (0600)
// before any byte is written, whatever the old file's mode was.
std::expected<void, std::error_code> write_private(const std::filesystem::path& path, std::string_view content);

// Creates the folder with its parents and makes the folder itself private to its owner (0700).
std::expected<void, std::error_code> create_private_dirs(const std::filesystem::path& dir);

// Creates the folder with its parents; every folder this creates is private to its owner (0700) from the
// start, while one that already existed keeps its mode (a configuration given anywhere must not close the
// user's own folders).
std::expected<void, std::error_code> create_dirs_private_when_new(const std::filesystem::path& dir);

// Replaces the file's content in place (for files that are only informative, like the error file).
std::expected<void, std::error_code> write(const std::filesystem::path& path, std::string_view content);

// Who may read a file a program creates: its owner only (0600) or everyone (0644).
enum class Access { Private, Shared };

// A file written from the start in pieces as they come (a transcript, a download). Creating it empties any
// older file of the name; a private one is made 0600 even when the older file had another mode.
class AppendFile {
  public:
    static std::expected<AppendFile, std::error_code> create(const std::filesystem::path& path,
                                                             Access access);

    AppendFile(AppendFile&& other) noexcept;
    AppendFile& operator=(AppendFile&& other) noexcept;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    ~AppendFile();

    std::expected<void, std::error_code> append(std::string_view content);
    // Closes the file; reports what the system says about writes it had held back.
    std::expected<void, std::error_code> close();

  private:
    // A file descriptor on POSIX, a HANDLE on Windows; -1 (INVALID_HANDLE_VALUE there too) when closed.
    using Native = std::intptr_t;
    explicit AppendFile(Native native) : native_(native) {}
    Native native_ = -1;
};

// The text users see for an I/O error, as the system words it.
std::string describe(const std::error_code& ec);

}  // namespace vesk::files
