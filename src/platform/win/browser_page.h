#pragma once

#include <expected>
#include <memory>

#include "platform/main_loop.h"
#include "platform/page/browser_page.h"
#include "platform/web_view_window.h"

namespace vesk::platform::win_backend {

// A page of the program shown in the user's default browser instead of a window of its own (no web view
// can be embedded on Windows here), served from 127.0.0.1 (platform/page/page_server.h). What the page
// posts reaches `options.on_message` on `loop`'s thread; the page gone (its tab closed) is reported as a
// close request. present() opens the page again; start_drag() does nothing (the browser owns the window).
std::expected<std::unique_ptr<WebViewWindow>, WebViewWindowError> open_browser_page(
    WebViewWindowOptions options, MainLoopPtr loop);

// The same with another way of opening an address (the tests record it instead of starting a browser).
std::expected<std::unique_ptr<WebViewWindow>, WebViewWindowError> open_browser_page_with(
    WebViewWindowOptions options, MainLoopPtr loop, BrowserPage::Opener open_url, PageServerOptions timings = {});

}  // namespace vesk::platform::win_backend
