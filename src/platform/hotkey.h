#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vesk::platform {

// Modifier bits of a hotkey.
enum HotkeyModifier : std::uint8_t {
    kModAlt = 1U << 0,
    kModCtrl = 1U << 1,
    kModShift = 1U << 2,
    kModSuper = 1U << 3,  // the Windows / logo key
};

// A global key combination: modifiers and one main key, named by its W3C UI Events `code` value ("KeyT",
// "Digit5", "F12", "ArrowUp", "Numpad5"...). Two hotkeys with the same modifiers and key have the same id.
struct Hotkey {
    std::uint8_t modifiers = 0;
    std::string code;
    std::uint32_t id = 0;
};

// Reads a hotkey text such as "Ctrl+Alt+T" or "shift + super + numpad5": tokens separated by "+", white
// space around each ignored, any letter case, modifiers first and exactly one main key, last. The error is
// the hotkey service's English text.
std::expected<Hotkey, std::string> parse_hotkey(std::string_view text);

// The combination in canonical form, such as "Ctrl+Alt+KeyT" (for messages).
std::string hotkey_text(const Hotkey& hotkey);

}  // namespace vesk::platform
