#pragma once

#include <expected>
#include <memory>

#include "platform/main_loop.h"
#include "platform/web_view_window.h"

namespace vesk::platform::win_backend {

// A page of the program shown in the user's default browser instead of a window of its own (no web view
// can be embedded on Windows here). What the page posts reaches `options.on_message` on `loop`'s thread.
std::expected<std::unique_ptr<WebViewWindow>, WebViewWindowError> open_browser_page(
    WebViewWindowOptions options, MainLoopPtr loop);

}  // namespace vesk::platform::win_backend
