#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace vesk::platform {

// A monitor's area, in logical pixels.
struct ScreenArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// A window's top-left corner, in logical pixels.
struct WindowPosition {
    int x = 0;
    int y = 0;
};

// A window of one of the program's pages as the program describes it: its size, its look and the page.
// Every desktop's window takes the same description.
struct PageWindowLayout {
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool decorated = true;
    bool keep_above = false;
    // Top-left corner from the primary monitor's area; the window system places the window when empty.
    std::function<WindowPosition(const ScreenArea& monitor)> place;
    std::string html;
    // Runs in the page before its own scripts.
    std::string init_script;
    // Where the page can be loaded anew while its window stays open (the browser page on Windows, opened
    // again by present()): the script as the program would build it now, called on the loop's thread.
    // Empty: `init_script` again.
    std::function<std::string()> fresh_init_script;
};

// A page message longer than this is dropped: the pages send short JSON requests, and whatever runs in a
// page must not make the program parse megabytes.
inline constexpr std::size_t kMaxPageMessageBytes = 256 * 1024;

// A top-level window holding one web view that shows a page of the program. The page reaches the
// program through `window.ipc.postMessage(text)`; the program runs scripts in the page.
struct WebViewWindowOptions : PageWindowLayout {
    // Square RGBA icon, rows top to bottom, straight alpha; none when empty.
    std::span<const std::uint8_t> icon_rgba;
    int icon_size = 0;
    // Called on the loop's thread with each text the page posts.
    std::function<void(std::string)> on_message;
    // The window system asks to close the window (its close button, the window manager).
    std::function<void()> on_close_request;
    // The page's process went away (it could not start, or crashed), with the reason.
    std::function<void(std::string)> on_web_process_gone;
};

struct WebViewWindowError {
    bool web_view = false;  // false: the window itself could not be made
    std::string text;
};

// Lives on the window system's thread; destroying it destroys the window.
class WebViewWindow {
  public:
    static std::expected<std::unique_ptr<WebViewWindow>, WebViewWindowError> open(
        WebViewWindowOptions options);

    ~WebViewWindow();
    WebViewWindow(const WebViewWindow&) = delete;
    WebViewWindow& operator=(const WebViewWindow&) = delete;

    // Scripts sent before the page has loaded run, in order, once it has.
    void run_script(const std::string& script);
    void present();
    // Moves the window with the mouse from the page's last button press.
    void start_drag();
    // True when the window asked to stay above the others cannot be kept there (a Wayland desktop without
    // the layer-shell protocol).
    bool above_refused() const;

    struct Impl;

  private:
    explicit WebViewWindow(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::platform
