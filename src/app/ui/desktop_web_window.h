#pragma once

#include "app/ui/web_window.h"
#include "platform/web_view_window.h"

namespace vesk::app {

using WebViewOpener =
    std::function<std::expected<std::unique_ptr<platform::WebViewWindow>, platform::WebViewWindowError>(
        platform::WebViewWindowOptions)>;

// Opens the program's pages, with the program's icon, in the windows `open` makes (the desktop's).
WebWindowFactory web_window_factory(WebViewOpener open);

// The same with WebKitGTK windows opened directly (the toolkit must be running).
WebWindowFactory desktop_web_window_factory();

}  // namespace vesk::app
