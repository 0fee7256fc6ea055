#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::platform {

// One entry of the tray's menu. `tag` is the caller's own number for an item, reported back when it is
// chosen; separators and submenus have none.
struct MenuEntry {
    enum class Kind : std::uint8_t { Item, Check, Separator, Submenu };
    Kind kind = Kind::Item;
    std::uint32_t tag = 0;
    std::string label;
    bool checked = false;
    bool enabled = true;
    std::vector<MenuEntry> children;  // a submenu's entries
};

// The tray's menu once built; lives on the loop's thread.
class TrayMenu {
  public:
    virtual ~TrayMenu() = default;
    virtual void set_checked(std::uint32_t tag, bool checked) = 0;
};

}  // namespace vesk::platform
