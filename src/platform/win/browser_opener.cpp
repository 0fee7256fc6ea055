#include "platform/browser.h"

#include "common/win/wide.h"
#include "platform/win/shell_open.h"

namespace vesk::platform {

std::expected<void, std::string> open_in_browser(const std::string& url) {
    // Only web addresses reach the shell: its "open" verb would run a program or a script as readily.
    if (!is_web_url(url)) {
        return std::unexpected(std::string("endereço recusado: só http e https abrem no navegador"));
    }
    win_backend::shell_open(win::to_wide(url));
    return {};
}

}  // namespace vesk::platform
