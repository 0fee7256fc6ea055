#include "platform/web_view_window.h"

namespace vesk::platform {

// The pages have no window on Windows yet: every open is refused (the run is the headless one there), so
// no window object ever exists and the members below are never reached.
struct WebViewWindow::Impl {};

std::expected<std::unique_ptr<WebViewWindow>, WebViewWindowError> WebViewWindow::open(
    WebViewWindowOptions /*options*/) {
    return std::unexpected(WebViewWindowError{false, "nesta versão para Windows, não há janelas"});
}

WebViewWindow::WebViewWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebViewWindow::~WebViewWindow() = default;
void WebViewWindow::run_script(const std::string& /*script*/) {}
void WebViewWindow::present() {}
void WebViewWindow::start_drag() {}
bool WebViewWindow::above_refused() const {
    return false;
}

}  // namespace vesk::platform
