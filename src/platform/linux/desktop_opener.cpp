/*
 * Hands the path to xdg-open and ignores whether the launch worked.
 */
#include "platform/desktop_opener.h"

#include "platform/spawn.h"

namespace vesk::platform {

void open_with_desktop(const std::filesystem::path& path) {
    (void)spawn_detached("xdg-open", {path.string()});
}

}  // namespace vesk::platform
