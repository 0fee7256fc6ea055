#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/captions/captions_page.h"
#include "app/captions/captions_state.h"
#include "app/ui/web_window.h"
#include "platform/captions_window.h"

namespace vesk::app {

// An open captions window, whatever shows it: the captions page in a web view, or a window the desktop
// draws itself. Closing it is destroying it. Lives on the run loop's thread.
class CaptionsView {
  public:
    virtual ~CaptionsView() = default;
    virtual void show(const CaptionsState& state) = 0;
    // Brings the window to the front.
    virtual void present() = 0;
    // Starts moving the window with the mouse, as if its title bar had been grabbed.
    virtual void start_drag() = 0;
    // What to tell the user once when the window shows in a screen share; nothing when it is kept out.
    virtual std::optional<std::string> share_warning() const = 0;
};

// How the captions can be shown: natively where the desktop draws them (`native` not empty), else as the
// page in the desktop's web view windows.
struct CaptionsViewMakers {
    platform::CaptionsWindowOpener native;
    WebWindowFactory page;
};

// Opens the captions window with `labels`, its signals tagged with `opening` on their way to `post` (the
// same messages and close requests from either kind). The error is one text, as the run logs it.
std::expected<std::unique_ptr<CaptionsView>, std::string> open_captions_view(
    const CaptionsViewMakers& makers, const CaptionsLabels& labels, std::function<void(PageSignal)> post,
    std::uint64_t opening);

// The state as the native window shows it.
platform::CaptionsContent captions_content(const CaptionsState& state);

}  // namespace vesk::app
