#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/tray_menu.h"

typedef struct _DbusmenuServer DbusmenuServer;
typedef struct _DbusmenuMenuitem DbusmenuMenuitem;

namespace vesk::platform {

// The tray's menu as the com.canonical.dbusmenu interface on the session bus (libdbusmenu-glib's
// server), which panels read to draw the menu of a StatusNotifierItem.
class DbusMenu : public TrayMenu {
  public:
    static constexpr const char* kObjectPath = "/MenuBar";

    DbusMenu(const std::vector<MenuEntry>& entries, std::function<void(std::uint32_t tag)> on_item);
    ~DbusMenu() override;
    DbusMenu(const DbusMenu&) = delete;
    DbusMenu& operator=(const DbusMenu&) = delete;

    void set_checked(std::uint32_t tag, bool checked) override;

    // The entries with their check marks as they are now, for another view of the same menu (the control
    // window shown without a panel); `choose` acts as a click on an item, `on_checked` hears every change
    // of a check mark.
    const std::vector<MenuEntry>& entries() const { return entries_; }
    void choose(std::uint32_t tag) const;
    void set_check_listener(std::function<void(std::uint32_t tag, bool checked)> on_checked);

  private:
    void add(DbusmenuMenuitem* parent, const MenuEntry& entry);
    static void on_activated(DbusmenuMenuitem* item, unsigned timestamp, void* self);

    std::function<void(std::uint32_t)> on_item_;
    std::function<void(std::uint32_t, bool)> on_checked_;
    std::vector<MenuEntry> entries_;
    DbusmenuServer* server_ = nullptr;
    DbusmenuMenuitem* root_ = nullptr;
    std::map<std::uint32_t, DbusmenuMenuitem*> items_;  // by tag
};

}  // namespace vesk::platform
