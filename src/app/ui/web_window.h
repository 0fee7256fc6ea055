#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/web_view_window.h"

namespace vesk::app {

// An open window showing one of the program's pages. Lives on the run loop's thread.
class WebWindow {
  public:
    virtual ~WebWindow() = default;
    // Runs a script in the page; errors are ignored (the page may still be loading or gone).
    virtual void run_script(const std::string& script) = 0;
    // Brings the window to the front.
    virtual void present() = 0;
    // Starts moving the window with the mouse, as if its title bar had been grabbed.
    virtual void start_drag() = 0;
};

// What a window tells its owner, posted to the run loop: a text from the page, the window system's request
// to close the window, or the page's process gone (with why).
struct PageSignal {
    enum class Kind : std::uint8_t { Message, CloseRequest, PageFailed };
    Kind kind = Kind::Message;
    std::string text;
    // Which opening of the window it came from: a signal of a window already closed is stale.
    std::uint64_t window = 0;
};

// What a window is made of, and where its signals go.
struct WebWindowSpec : platform::PageWindowLayout {
    // Runs on the window system's thread and only posts to the run loop. A close request leaves the
    // window in place until its owner destroys it.
    std::function<void(PageSignal)> post;
};

// Why a window could not be opened: the window system's error, or the web view's (the caller words it).
struct WebWindowError {
    enum class Stage : std::uint8_t { Window, WebView };
    Stage stage = Stage::Window;
    std::string text;
};

using WebWindowFactory =
    std::function<std::expected<std::unique_ptr<WebWindow>, WebWindowError>(WebWindowSpec)>;

// Opens a page's window whose signals carry `opening` (PageSignal::window) on their way to `post`. The
// error is one text: the window system's as it came, the web view's worded by the page's owner, or that
// there is no desktop at all (no factory).
std::expected<std::unique_ptr<WebWindow>, std::string> open_page_window(
    const WebWindowFactory& open, WebWindowSpec spec, std::function<void(PageSignal)> post,
    std::uint64_t opening, std::string (*web_view_error)(std::string_view detail));

}  // namespace vesk::app
