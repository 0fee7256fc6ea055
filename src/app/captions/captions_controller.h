#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/captions/captions_page.h"
#include "app/captions/captions_state.h"
#include "app/captions/captions_view.h"
#include "app/ui/web_window.h"
#include "common/app_log.h"

namespace vesk::app {

struct CaptionsControllerDeps {
    AppLogPtr log;
    WebWindowFactory open_window;
    // A window the desktop draws itself, used instead of the page when the desktop offers one.
    platform::CaptionsWindowOpener open_native_window;
    // Posts what the window tells to the run loop, which hands it back to on_signal().
    std::function<void(PageSignal)> post;
    // The tray menu's captions check item.
    std::function<void(bool)> set_tray_checked;
    CaptionsLabels labels;
};

// The captions window and the state it shows, on the run loop's thread. The state follows the pipelines
// whether the window is open or not, so opening it later shows what was said meanwhile.
class CaptionsController {
  public:
    explicit CaptionsController(CaptionsControllerDeps deps);

    void on_pipeline(const pipeline::DirectedEvent& event, CaptionsState::TimePoint now);

    // Opens the window and checks the tray item, or logs "aviso: {}" and unchecks it. `push_state` sends
    // the current state at once (opening from the tray).
    bool open(bool push_state);
    // Destroys the window and unchecks the tray item.
    void close();
    bool is_open() const { return window_ != nullptr; }

    // The tray item: closes an open window, opens a closed one.
    void toggle();
    // What the window told; stale signals (from a window closed since) are ignored.
    void on_signal(const PageSignal& signal);
    // A text posted by the page: "drag" or "close"; anything else is ignored.
    void on_message(std::string_view text);

    const CaptionsState& state() const { return state_; }

  private:
    void push();

    CaptionsControllerDeps deps_;
    CaptionsState state_;
    std::unique_ptr<CaptionsView> window_;
    std::uint64_t window_id_ = 0;
    bool share_warning_logged_ = false;
};

}  // namespace vesk::app
