#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/main_loop.h"
#include "platform/page/page_server.h"
#include "platform/web_view_window.h"

namespace vesk::platform {

// A page of the program in the user's browser, with what a window of it offers: scripts run in the page,
// and present() shows it again (the browser opens it once more, in a new tab that takes the page over, since
// no program can bring a browser's tab to the front).
class BrowserPage {
  public:
    using Opener = std::function<std::expected<void, std::string>(const std::string& url)>;

    // Serves the page and has `open_url` open it; `options.on_message` and `options.on_close_request`
    // (the page gone) run on `loop`'s thread. The error is the text for the log.
    static std::expected<std::unique_ptr<BrowserPage>, std::string> open(
        const WebViewWindowOptions& options, MainLoopPtr loop, Opener open_url, PageServerOptions timings = {});

    void run_script(const std::string& script) { server_->run_script(script); }
    // Opens the page again, at a fresh address, with `options.fresh_init_script`'s script when there is one.
    // A browser that does not start leaves the open page as it is.
    void present();
    const PageServer& server() const { return *server_; }

  private:
    BrowserPage(std::unique_ptr<PageServer> server, Opener open_url, std::function<std::string()> fresh_init)
        : server_(std::move(server)), open_url_(std::move(open_url)), fresh_init_(std::move(fresh_init)) {}

    std::unique_ptr<PageServer> server_;
    Opener open_url_;
    std::function<std::string()> fresh_init_;
};

}  // namespace vesk::platform
