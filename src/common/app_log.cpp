#include "common/app_log.h"

#include <chrono>

#include <fmt/format.h>

namespace vesk {

std::shared_ptr<AppLog> AppLog::null() {
    return std::shared_ptr<AppLog>(new AppLog(nullptr));
}

AppLog::~AppLog() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

std::string format_log_line(std::int64_t unix_seconds, std::string_view message) {
    return fmt::format("[{}] {}\n", unix_seconds < 0 ? 0 : unix_seconds, message);
}

void AppLog::line(std::string_view message) {
    if (file_ == nullptr) {
        return;
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::string text =
        format_log_line(std::chrono::duration_cast<std::chrono::seconds>(now).count(), message);
    const MutexLock lock(mutex_);
    // Flushed per line: the log is read while the program runs and must survive a crash.
    std::fwrite(text.data(), 1, text.size(), file_);
    std::fflush(file_);
}

}  // namespace vesk
