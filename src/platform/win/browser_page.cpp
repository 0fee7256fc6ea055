#include "platform/win/browser_page.h"

#include <utility>

namespace vesk::platform::win_backend {

// Not served yet: the refusal is the window's own.
std::expected<std::unique_ptr<WebViewWindow>, WebViewWindowError> open_browser_page(
    WebViewWindowOptions options, MainLoopPtr /*loop*/) {
    return WebViewWindow::open(std::move(options));
}

}  // namespace vesk::platform::win_backend
