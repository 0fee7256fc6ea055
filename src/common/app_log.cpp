#include "common/app_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

namespace vesk {

std::shared_ptr<AppLog> AppLog::open(const std::filesystem::path& path) {
    // The log names devices, folders and what was said about the run: the owner's only, from the first
    // line on, and an older log is closed to others too.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return std::shared_ptr<AppLog>(new AppLog(nullptr));
    }
    if (struct stat st{}; ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0077) != 0) {
        (void)::fchmod(fd, st.st_mode & 0700);
    }
    std::FILE* file = ::fdopen(fd, "a");
    if (file == nullptr) {
        ::close(fd);
    }
    return std::shared_ptr<AppLog>(new AppLog(file));
}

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
