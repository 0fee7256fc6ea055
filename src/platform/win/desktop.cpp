#include "platform/desktop.h"

#include "platform/headless/headless_desktop.h"
#include "platform/win/captions_window.h"

namespace vesk::platform {

namespace {

// The headless run with the one window Windows already draws itself: the captions.
class CaptionsOnlyDesktop : public HeadlessDesktop {
  public:
    using HeadlessDesktop::HeadlessDesktop;
    CaptionsWindowOpener captions_window_opener() override { return &open_native_captions_window; }
};

}  // namespace

// The Windows tray, hotkeys and settings window come later: until then the run is the headless one, reached
// through `falandro toggle|mute|teste` and closed as any program is.
std::unique_ptr<Desktop> make_desktop(const AppLogPtr& log) {
    return std::make_unique<CaptionsOnlyDesktop>(log, "nesta versão para Windows");
}

}  // namespace vesk::platform
