#include "platform/desktop_opener.h"

#include <sys/wait.h>

#include <thread>

#include "platform/spawn.h"

namespace vesk::platform {

void open_with_desktop(const std::filesystem::path& path) {
    auto pid = spawn_program("xdg-open", {path.string()});
    if (!pid) {
        return;
    }
    // Some openers stay until the viewer closes: reap it on the side so the loop never waits for it.
    std::thread([child = *pid] {
        int status = 0;
        ::waitpid(child, &status, 0);
    }).detach();
}

}  // namespace vesk::platform
