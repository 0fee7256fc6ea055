#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/web_view_window.h"

namespace vesk::platform {

// What one side of the captions shows: the translation, the original underneath, and whether its
// translated voice is playing now.
struct CaptionsSideText {
    std::string source;
    std::string translated;
    bool playing = false;
};

struct CaptionsContent {
    CaptionsSideText mine;
    CaptionsSideText theirs;
};

// A captions window the desktop draws itself, where no web view shows the captions page. It looks and
// answers like the page: the same texts, badges and colours, and the page's messages ({"cmd":"drag"} on a
// left press outside the close button, {"cmd":"close"} from that button).
struct CaptionsWindowOptions {
    std::string title;
    // The "{} → {}" under each side's name.
    std::string mine_label;
    std::string theirs_label;
    // Logical pixels.
    int width = 0;
    int height = 0;
    // Top-left corner from the primary monitor's area, in logical pixels.
    std::function<WindowPosition(const ScreenArea& monitor)> place;
    // Called on the loop's thread.
    std::function<void(std::string)> on_message;
    std::function<void()> on_close_request;
};

// Lives on the loop's thread; destroying it destroys the window.
class CaptionsWindow {
  public:
    virtual ~CaptionsWindow() = default;
    virtual void show(const CaptionsContent& content) = 0;
    virtual void present() = 0;
    // Moves the window with the mouse from the last left press, while that button is still held.
    virtual void start_drag() = 0;
    // Why the window could not be kept out of screen capture; nothing when it is kept out.
    virtual std::optional<std::string> capture_refusal() const = 0;
};

using CaptionsWindowOpener =
    std::function<std::expected<std::unique_ptr<CaptionsWindow>, std::string>(CaptionsWindowOptions)>;

}  // namespace vesk::platform
