#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/config.h"

namespace vesk::app {

// Which of the three tray images is shown.
enum class TrayIconState : std::uint8_t { TrayOn, TrayOff, TrayAlert };

TrayIconState tray_state(bool translating, const std::optional<std::string>& notice);

// The tooltip for the state; an alert shows the first 90 characters of the notice.
std::string tray_tooltip(bool translating, const std::optional<std::string>& notice,
                         std::string_view direction_label, std::string_view hotkey_label);

// "ouvindo → {mine}" without the outbound direction, "{mine} ⇄ {target}" with the inbound one running,
// "→ {target}" otherwise.
std::string direction_label(bool outbound_runs, bool inbound_runs, std::string_view my_language,
                            std::string_view target_language);

// The menu's actionable items, top to bottom.
enum class MenuItem : std::uint8_t {
    Translate,
    Mute,
    ProfileInterview,
    ProfileEveryday,
    ModeConversation,
    ModeSpeak,
    ModeListen,
    Captions,
    Test,
    Minutes,
    Settings,
    Log,
    Quit,
};
inline constexpr std::size_t kMenuItemCount = 13;

struct MenuItemState {
    std::string label;
    bool checkable = false;
    bool checked = false;
    bool enabled = true;
};

// The menu as built at the start of a run; platform menus are made from it.
struct MenuModel {
    std::array<MenuItemState, kMenuItemCount> items;

    MenuItemState& operator[](MenuItem item) { return items[static_cast<std::size_t>(item)]; }
    const MenuItemState& operator[](MenuItem item) const { return items[static_cast<std::size_t>(item)]; }
};

struct MenuInputs {
    std::string hotkey_label;       // the hotkey text, or "o menu" when it could not be used
    std::string mute_hotkey_label;  // likewise for the mute hotkey
    bool translating = false;
    bool economy = true;
    DirectionMode mode = DirectionMode::Conversation;
    bool captions = false;
    bool outbound_runs = true;
    bool headphones_known = false;
};

MenuModel build_menu_model(const MenuInputs& inputs);

// What a profile or mode item changes in the configuration; false for the other items.
bool apply_menu_change(MenuItem item, Config& config);

}  // namespace vesk::app
