#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/hotkey_service.h"

namespace vesk::platform {

// Global hotkeys on X11: a passive grab of the key on the root window for each combination, also with
// Caps Lock and Num Lock on, over a connection of our own watched by the GLib main context. The server's
// detectable auto-repeat turns a held combination into one press.
class X11Hotkeys : public HotkeyService {
  public:
    static std::expected<std::unique_ptr<X11Hotkeys>, std::string> open(
        std::function<void(std::uint32_t id, bool pressed)> on_hotkey);
    ~X11Hotkeys() override;
    X11Hotkeys(const X11Hotkeys&) = delete;
    X11Hotkeys& operator=(const X11Hotkeys&) = delete;

    std::expected<void, std::string> register_hotkey(const Hotkey& hotkey) override;

    struct State;

  private:
    explicit X11Hotkeys(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The X keysym name of a key by its `code` name ("KeyT" -> "t", "Numpad5" -> "KP_5"), the names the
// desktop shortcuts of Wayland sessions are written in; nothing for a key X has no symbol for.
std::optional<std::string> keysym_name(std::string_view code);

}  // namespace vesk::platform
