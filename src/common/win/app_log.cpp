#include "common/app_log.h"

#include <fcntl.h>
#include <io.h>

#include "common/win/owner_only.h"
#include "common/win/wide.h"

namespace vesk {

std::shared_ptr<AppLog> AppLog::open(const std::filesystem::path& path) {
    // Append-only access: every write lands at the end, whoever else has the file open. The log names
    // devices, folders and what was said about the run: the user's only from the first line on, and an
    // older log is closed to others too.
    HANDLE handle = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | WRITE_DAC,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  const_cast<SECURITY_ATTRIBUTES*>(win::owner_only_attributes()), OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return std::shared_ptr<AppLog>(new AppLog(nullptr));
    }
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        (void)win::make_owner_only(handle);
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_APPEND | _O_BINARY);
    if (fd == -1) {
        ::CloseHandle(handle);
        return std::shared_ptr<AppLog>(new AppLog(nullptr));
    }
    std::FILE* file = ::_fdopen(fd, "ab");
    if (file == nullptr) {
        ::_close(fd);
    }
    return std::shared_ptr<AppLog>(new AppLog(file));
}

}  // namespace vesk
