/*
 * Builds a tree of libdbusmenu items from the entries and publishes it under kObjectPath. A click
 * comes in through on_activated, which passes the item's tag to on_item_. A check mark goes out
 * through set_checked, which updates the published item, the entries_ copy and the listener, so a
 * click changes no mark until set_checked is called.
 */
#include "platform/linux/dbus_menu.h"

#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

namespace vesk::platform {

namespace {

constexpr const char* kTagKey = "vesk-tag";

// Searches depth first. A submenu is searched but not matched by its own tag, and separators are
// skipped. The pointer leads into `entries`, so it holds only while that vector is not resized.
MenuEntry* find_entry(std::vector<MenuEntry>& entries, std::uint32_t tag) {
    for (MenuEntry& e : entries) {
        if (e.kind == MenuEntry::Kind::Submenu) {
            if (MenuEntry* found = find_entry(e.children, tag)) {
                return found;
            }
        } else if (e.kind != MenuEntry::Kind::Separator && e.tag == tag) {
            return &e;
        }
    }
    return nullptr;
}

int toggle_state(bool checked) {
    return checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED;
}

}  // namespace

DbusMenu::DbusMenu(const std::vector<MenuEntry>& entries, std::function<void(std::uint32_t)> on_item)
    : on_item_(std::move(on_item)), entries_(entries) {
    root_ = dbusmenu_menuitem_new();
    for (const MenuEntry& entry : entries) {
        add(root_, entry);
    }
    // The whole tree is built first, so the server is not given a half-filled menu.
    server_ = dbusmenu_server_new(kObjectPath);
    dbusmenu_server_set_root(server_, root_);
}

DbusMenu::~DbusMenu() {
    // Goes first: items_ holds plain pointers that the tree keeps alive, and an item still
    // referenced elsewhere must not call on_activated with a destroyed menu.
    for (auto& [tag, item] : items_) {
        g_signal_handlers_disconnect_by_data(item, this);
    }
    g_object_unref(server_);
    g_object_unref(root_);
}

void DbusMenu::add(DbusmenuMenuitem* parent, const MenuEntry& entry) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    switch (entry.kind) {
        case MenuEntry::Kind::Separator:
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
            break;
        case MenuEntry::Kind::Submenu:
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.label.c_str());
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                           DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
            for (const MenuEntry& child : entry.children) {
                add(item, child);
            }
            break;
        case MenuEntry::Kind::Check:
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                           DBUSMENU_MENUITEM_TOGGLE_CHECK);
            dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                               toggle_state(entry.checked));
            // A check mark is an item with a toggle, so it needs the label, tag and signal below
            // too.
            [[fallthrough]];
        case MenuEntry::Kind::Item:
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.label.c_str());
            dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED,
                                                entry.enabled ? TRUE : FALSE);
            g_object_set_data(G_OBJECT(item), kTagKey, GUINT_TO_POINTER(entry.tag));
            g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                             G_CALLBACK(&DbusMenu::on_activated), this);
            items_[entry.tag] = item;
            break;
    }
    dbusmenu_menuitem_child_append(parent, item);
    g_object_unref(item);  // the parent holds it
}

// A null property counts as enabled; an explicit FALSE drops the click.
void DbusMenu::on_activated(DbusmenuMenuitem* item, unsigned, void* self) {
    auto* menu = static_cast<DbusMenu*>(self);
    // A panel never sends a click for a greyed item; a client talking to the bus directly might.
    if (GVariant* enabled = dbusmenu_menuitem_property_get_variant(item, DBUSMENU_MENUITEM_PROP_ENABLED);
        enabled != nullptr && g_variant_get_boolean(enabled) == FALSE) {
        return;
    }
    if (menu->on_item_) {
        menu->on_item_(GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), kTagKey)));
    }
}

void DbusMenu::set_checked(std::uint32_t tag, bool checked) {
    if (auto it = items_.find(tag); it != items_.end()) {
        dbusmenu_menuitem_property_set_int(it->second, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                           toggle_state(checked));
    }
    // The copy must keep pace, or a view built later from entries() would start with old marks.
    if (MenuEntry* entry = find_entry(entries_, tag)) {
        entry->checked = checked;
    }
    // Called even when the tag is unknown or the state is the same, so a listener must cope with
    // both.
    if (on_checked_) {
        on_checked_(tag, checked);
    }
}

// Does not look at the enabled flag as on_activated does: the caller must pass the tag of an entry
// that may be chosen.
void DbusMenu::choose(std::uint32_t tag) const {
    if (on_item_) {
        on_item_(tag);
    }
}

// Holds one listener: a new one replaces the last, and an empty function turns the calls off.
void DbusMenu::set_check_listener(std::function<void(std::uint32_t, bool)> on_checked) {
    on_checked_ = std::move(on_checked);
}

}  // namespace vesk::platform
