#include "platform/desktop_opener.h"

#include "platform/win/shell_open.h"

namespace vesk::platform {

void open_with_desktop(const std::filesystem::path& path) {
    win_backend::shell_open(path.wstring());
}

}  // namespace vesk::platform
