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

  private:
    void add(DbusmenuMenuitem* parent, const MenuEntry& entry);
    static void on_activated(DbusmenuMenuitem* item, unsigned timestamp, void* self);

    std::function<void(std::uint32_t)> on_item_;
    DbusmenuServer* server_ = nullptr;
    DbusmenuMenuitem* root_ = nullptr;
    std::map<std::uint32_t, DbusmenuMenuitem*> items_;  // by tag
};

}  // namespace vesk::platform
