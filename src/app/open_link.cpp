#include "app/open_link.h"

#include <fmt/format.h>

#include "platform/browser.h"

namespace vesk::app {

void open_link(const std::string& url, AppLog& log) {
    if (!platform::is_web_url(url)) {
        // The address itself stays out of the log: it came from the page and may hold anything.
        log.line("aviso: link recusado: só http e https abrem no navegador");
        return;
    }
    if (auto opened = platform::open_in_browser(url); !opened) {
        log.line(fmt::format("aviso: {}", opened.error()));
    }
}

}  // namespace vesk::app
