#pragma once

#include <windows.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tray_menu.h"
#include "platform/win/window_loop.h"

namespace vesk::platform::win_backend {

// The command numbers of a menu's items. Windows reports a chosen item by a 16-bit number, 0 meaning
// none, so each item (plain or check) gets the next number from `first` (at least 1), depth first in the
// entries' order.
class MenuCommands {
  public:
    explicit MenuCommands(const std::vector<MenuEntry>& entries, UINT first = 1);

    std::optional<std::uint32_t> tag_of(UINT command) const;
    // Every command of an item with this tag (an item may appear in more than one place).
    std::vector<UINT> commands_of(std::uint32_t tag) const;
    std::size_t size() const { return tags_.size(); }
    UINT first() const { return first_; }

  private:
    void add(const std::vector<MenuEntry>& entries);
    UINT first_;
    std::vector<std::uint32_t> tags_;  // the tag of command first_ + i
};

// A label as the menu shows it: "&" would mark the next letter as the item's access key and vanish.
std::wstring menu_label(std::string_view utf8);

// The tray's menu as a Windows popup menu. A chosen item's command reaches the loop's window as the
// WM_COMMAND the menu posts there; its tag goes to `on_item`. Menus built one after another get numbers of
// their own, so one still alive never takes another's commands.
class PopupMenu : public TrayMenu {
  public:
    static std::expected<std::unique_ptr<PopupMenu>, std::string> create(
        WindowLoop& loop, const std::vector<MenuEntry>& entries, std::function<void(std::uint32_t tag)> on_item);
    ~PopupMenu() override;
    PopupMenu(const PopupMenu&) = delete;
    PopupMenu& operator=(const PopupMenu&) = delete;

    void set_checked(std::uint32_t tag, bool checked) override;

    // Opens the menu at a point of the screen, as a right click on the icon does; returns when it closes.
    void show(POINT at);

    HMENU handle() const { return menu_; }
    const MenuCommands& commands() const { return commands_; }

  private:
    PopupMenu(WindowLoop& loop, MenuCommands commands, std::function<void(std::uint32_t)> on_item);
    bool add(HMENU parent, const std::vector<MenuEntry>& entries, UINT& next_command);

    WindowLoop& loop_;
    MenuCommands commands_;
    std::function<void(std::uint32_t)> on_item_;
    HMENU menu_ = nullptr;
    std::uint32_t handler_ = 0;
};

}  // namespace vesk::platform::win_backend
