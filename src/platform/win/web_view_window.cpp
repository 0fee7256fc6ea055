#include "platform/web_view_window.h"

#include "platform/browser.h"
#include "platform/win/browser_page.h"

namespace vesk::platform {

// What shows a page on Windows. Today that is the user's browser; a WebView2 host, once one can be built,
// goes beside it here, opened by WebViewWindow::open, and the owner sees the same window either way.
struct WebViewWindow::Impl {
    std::unique_ptr<BrowserPage> browser;

    static std::unique_ptr<WebViewWindow> wrap(std::unique_ptr<Impl> impl) {
        return std::unique_ptr<WebViewWindow>(new WebViewWindow(std::move(impl)));
    }
};

std::expected<std::unique_ptr<WebViewWindow>, WebViewWindowError> WebViewWindow::open(
    WebViewWindowOptions /*options*/) {
    return std::unexpected(WebViewWindowError{true, "o WebView2 não faz parte desta versão para Windows"});
}

WebViewWindow::WebViewWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebViewWindow::~WebViewWindow() = default;

void WebViewWindow::run_script(const std::string& script) {
    impl_->browser->run_script(script);
}

void WebViewWindow::present() {
    impl_->browser->present();
}

// The browser's window is the browser's: nothing of the program's moves it.
void WebViewWindow::start_drag() {}

bool WebViewWindow::above_refused() const {
    return false;
}

namespace win_backend {

std::expected<std::unique_ptr<WebViewWindow>, WebViewWindowError> open_browser_page_with(
    WebViewWindowOptions options, MainLoopPtr loop, BrowserPage::Opener open_url, PageServerOptions timings) {
    auto page = BrowserPage::open(options, std::move(loop), std::move(open_url), std::move(timings));
    if (!page) {
        return std::unexpected(WebViewWindowError{true, std::move(page.error())});
    }
    auto impl = std::make_unique<WebViewWindow::Impl>();
    impl->browser = std::move(*page);
    return WebViewWindow::Impl::wrap(std::move(impl));
}

std::expected<std::unique_ptr<WebViewWindow>, WebViewWindowError> open_browser_page(
    WebViewWindowOptions options, MainLoopPtr loop) {
    return open_browser_page_with(std::move(options), std::move(loop), &open_in_browser);
}

}  // namespace win_backend

}  // namespace vesk::platform
