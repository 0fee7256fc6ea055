#pragma once

#include <expected>
#include <string>

#include "platform/hotkey.h"

namespace vesk::platform {

// System-wide hotkeys, registered for as long as the service lives. Presses and releases reach the
// handler given when the service was created, on the loop's thread; holding a combination down gives one
// press.
class HotkeyService {
  public:
    virtual ~HotkeyService() = default;
    // Errors: "HotKey already registered: {}" when this program holds the combination already, "Unable to
    // register hotkey: {}" when another program does or the desktop refuses.
    virtual std::expected<void, std::string> register_hotkey(const Hotkey& hotkey) = 0;
};

}  // namespace vesk::platform
