#include "platform/desktop.h"

#include "platform/headless/headless_desktop.h"

namespace vesk::platform {

// The Windows tray, hotkeys and windows come later: until then the run is the headless one, reached through
// `falandro toggle|mute|teste` and closed as any program is.
std::unique_ptr<Desktop> make_desktop(const AppLogPtr& log) {
    return std::make_unique<HeadlessDesktop>(log, "nesta versão para Windows");
}

}  // namespace vesk::platform
