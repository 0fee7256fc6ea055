#include "platform/page/browser_page.h"

#include <fmt/format.h>

namespace vesk::platform {

std::expected<std::unique_ptr<BrowserPage>, std::string> BrowserPage::open(const WebViewWindowOptions& options,
                                                                           MainLoopPtr loop, Opener open_url,
                                                                           PageServerOptions timings) {
    PageServerOptions o = std::move(timings);
    o.html = options.html;
    o.init_script = options.init_script;
    o.on_message = options.on_message;
    o.on_page_gone = options.on_close_request;
    auto server = PageServer::start(std::move(o), std::move(loop));
    if (!server) {
        return std::unexpected(std::move(server.error()));
    }
    if (auto opened = open_url((*server)->new_address()); !opened) {
        return std::unexpected(fmt::format("o navegador não abriu a página: {}", opened.error()));
    }
    return std::unique_ptr<BrowserPage>(
        new BrowserPage(std::move(*server), std::move(open_url), options.fresh_init_script));
}

void BrowserPage::present() {
    if (fresh_init_) {
        server_->set_init_script(fresh_init_());
    }
    (void)open_url_(server_->new_address());
}

}  // namespace vesk::platform
