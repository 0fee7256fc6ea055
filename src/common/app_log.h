#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/mutex.h"

namespace vesk {

// The shared log: one line "[<unix seconds>] <message>" per call, appended to a file. Shared by the run
// loop, the pipeline threads and the background jobs; the mutex is held for one line only. Write errors
// are ignored and nothing ever goes to standard output or standard error.
class AppLog {
  public:
    // Opens (creating if needed) the file for appending. When it cannot be opened the log still works and
    // drops every line.
    static std::shared_ptr<AppLog> open(const std::filesystem::path& path);
    // A log that drops every line.
    static std::shared_ptr<AppLog> null();

    ~AppLog();
    AppLog(const AppLog&) = delete;
    AppLog& operator=(const AppLog&) = delete;

    void line(std::string_view message);
    bool is_open() const { return file_ != nullptr; }

  private:
    explicit AppLog(std::FILE* file) : file_(file) {}

    Mutex mutex_;            // one line at a time in the file
    std::FILE* const file_;  // null when the file could not be opened
};

using AppLogPtr = std::shared_ptr<AppLog>;

// The line written for a message at a given wall-clock time (seconds before 1970 count as 0).
std::string format_log_line(std::int64_t unix_seconds, std::string_view message);

}  // namespace vesk
