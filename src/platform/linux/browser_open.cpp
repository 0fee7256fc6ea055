/*
 * Opens a web address through a detached xdg-open, refusing other addresses before any process
 * starts; success means the opener started, not that a page loaded.
 */
#include "platform/browser.h"

#include "platform/spawn.h"

namespace vesk::platform {

std::expected<void, std::string> open_in_browser(const std::string& url) {
    if (!is_web_url(url)) {
        return std::unexpected(std::string("endereço recusado: só http e https abrem no navegador"));
    }
    if (auto started = spawn_detached("xdg-open", {url}); !started) {
        return std::unexpected("não abri o navegador: " + started.error());
    }
    return {};
}

}  // namespace vesk::platform
