#include "common/app_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace vesk
