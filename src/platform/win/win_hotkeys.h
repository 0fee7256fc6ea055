#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "platform/hotkey_service.h"
#include "platform/win/window_loop.h"

namespace vesk::platform::win_backend {

// A hotkey as RegisterHotKey takes it: MOD_ALT, MOD_CONTROL, MOD_SHIFT and MOD_WIN, and a virtual key.
struct HotkeyKeys {
    UINT modifiers = 0;
    UINT virtual_key = 0;
};

// The keys of a hotkey; nothing for a key Windows cannot tell apart from another (the numeric keypad's
// Enter is the main Enter to it).
std::optional<HotkeyKeys> hotkey_keys(const Hotkey& hotkey);

// Global hotkeys registered with Windows for the loop's window, without key repeat. A press reaches the
// handler at once; its release once the main key is let go (Windows reports no release, so the key is
// watched while it is held down). A repeat that arrives while the key is still down is not a new press:
// Wine, for one, passes repeats on despite MOD_NOREPEAT.
class WinHotkeys : public HotkeyService {
  public:
    WinHotkeys(WindowLoop& loop, std::function<void(std::uint32_t id, bool pressed)> on_hotkey);
    ~WinHotkeys() override;
    WinHotkeys(const WinHotkeys&) = delete;
    WinHotkeys& operator=(const WinHotkeys&) = delete;

    std::expected<void, std::string> register_hotkey(const Hotkey& hotkey) override;

  private:
    struct Registration {
        std::uint32_t id = 0;  // the hotkey's own
        UINT virtual_key = 0;
        bool down = false;
    };
    bool handle(UINT message, WPARAM wparam);

    WindowLoop& loop_;
    std::function<void(std::uint32_t, bool)> on_hotkey_;
    std::map<int, Registration> registered_;  // by the number given to Windows
    int next_number_ = 1;
    std::uint32_t handler_ = 0;
};

}  // namespace vesk::platform::win_backend
