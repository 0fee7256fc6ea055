/*
 * Connects the run to a platform desktop by building the menu, the tray icon and the hotkeys and
 * turning their callbacks into posted events. The menu must exist before the tray, and the hotkey
 * manager before a hotkey is registered; out of order, those calls return an error text. Updates
 * to a menu or tray that does not exist are ignored, so callers need not know which parts were
 * created.
 */
#include "app/ui/desktop_ui.h"

#include "app/ui/tray_images.h"

namespace vesk::app {

namespace {

platform::MenuEntry entry(const MenuModel& menu, MenuItem item) {
    const MenuItemState& state = menu[item];
    platform::MenuEntry e;
    e.kind = state.checkable ? platform::MenuEntry::Kind::Check : platform::MenuEntry::Kind::Item;
    // The tag is the enumerator's number; build_menu casts it back when the item is clicked, and
    // set_checked uses it to find the entry.
    e.tag = static_cast<std::uint32_t>(item);
    e.label = state.label;
    e.checked = state.checked;
    e.enabled = state.enabled;
    return e;
}

platform::MenuEntry separator() {
    platform::MenuEntry e;
    e.kind = platform::MenuEntry::Kind::Separator;
    return e;
}

platform::MenuEntry submenu(std::string label, std::vector<platform::MenuEntry> children) {
    platform::MenuEntry e;
    e.kind = platform::MenuEntry::Kind::Submenu;
    e.label = std::move(label);
    e.children = std::move(children);
    return e;
}

}  // namespace

// The order here is what the user sees. Separators and submenus keep the default tag, and only
// entries made by entry() stand for a MenuItem.
std::vector<platform::MenuEntry> menu_entries(const MenuModel& menu) {
    return {
        entry(menu, MenuItem::Translate),
        entry(menu, MenuItem::Mute),
        separator(),
        submenu("Perfil", {entry(menu, MenuItem::ProfileInterview), entry(menu, MenuItem::ProfileEveryday)}),
        submenu("Como vou usar", {entry(menu, MenuItem::ModeConversation), entry(menu, MenuItem::ModeSpeak),
                                  entry(menu, MenuItem::ModeListen)}),
        separator(),
        entry(menu, MenuItem::Captions),
        entry(menu, MenuItem::Test),
        entry(menu, MenuItem::Minutes),
        entry(menu, MenuItem::Settings),
        entry(menu, MenuItem::Log),
        separator(),
        entry(menu, MenuItem::Quit),
    };
}

DesktopUi::DesktopUi(platform::Desktop& desktop, std::function<void(AppEvent)> post)
    : desktop_(desktop), post_(std::move(post)) {}

DesktopUi::~DesktopUi() {
    // The icon goes before the menu it shows.
    tray_.reset();
    // The explicit resets fix the order whatever the order of the members in the class.
    hotkeys_.reset();
    menu_.reset();
}

std::expected<void, std::string> DesktopUi::build_menu(const MenuModel& menu) {
    // The callback captures its own copy of post_ rather than this, so it does not depend on the
    // DesktopUi object being alive.
    auto built = desktop_.build_menu(menu_entries(menu), [post = post_](std::uint32_t tag) {
        // Tags from 0 to 12 match a MenuItem; a larger one is dropped, because the cast would give
        // a value that indexes past the menu model.
        if (tag < kMenuItemCount) {
            post(MenuEvent{static_cast<MenuItem>(tag)});
        }
    });
    if (!built) {
        return std::unexpected(built.error());
    }
    // The assignment destroys any earlier menu, so build the menu before create_tray hands it to
    // an icon.
    menu_ = std::move(*built);
    return {};
}

std::expected<void, std::string> DesktopUi::create_hotkey_manager() {
    // Press and release are both passed on, told apart by the flag.
    auto created = desktop_.create_hotkeys([post = post_](std::uint32_t id, bool pressed) {
        post(HotkeyEvent{id, pressed});
    });
    if (!created) {
        return std::unexpected(created.error());
    }
    hotkeys_ = std::move(*created);
    return {};
}

std::expected<void, std::string> DesktopUi::register_hotkey(const platform::Hotkey& hotkey) {
    if (!hotkeys_) {
        return std::unexpected(std::string("sem gerenciador de atalhos"));
    }
    return hotkeys_->register_hotkey(hotkey);
}

std::expected<void, std::string> DesktopUi::create_tray() {
    if (!menu_) {
        return std::unexpected(std::string("sem menu"));
    }
    // The icon is given a reference to the menu, which must therefore outlive it. It starts with
    // the "off" image until refresh_tray sets the real state.
    auto created =
        desktop_.create_tray(*menu_, "Falandro", tray_image(TrayIconState::TrayOff),
                             [post = post_] { post(TrayIconEvent{TrayIconEvent::Kind::LeftClickUp}); });
    if (!created) {
        return std::unexpected(created.error());
    }
    tray_ = std::move(*created);
    return {};
}

void DesktopUi::refresh_tray(TrayIconState state, const std::string& tooltip) {
    if (tray_) {
        tray_->set_image(tray_image(state));
        tray_->set_tooltip(tooltip);
    }
}

void DesktopUi::set_tooltip(const std::string& tooltip) {
    if (tray_) {
        tray_->set_tooltip(tooltip);
    }
}

void DesktopUi::set_checked(MenuItem item, bool checked) {
    if (menu_) {
        menu_->set_checked(static_cast<std::uint32_t>(item), checked);
    }
}

void DesktopUi::remove_tray() {
    // The menu and hotkeys stay, and later tray updates do nothing because the pointer is now
    // null.
    tray_.reset();
}

bool DesktopUi::bring_forward() {
    // False also when there is no tray icon.
    return tray_ && tray_->bring_forward();
}

bool DesktopUi::tray_in_window() const {
    return tray_ && tray_->in_window();
}

void DesktopUi::open_file(const std::filesystem::path& path) {
    desktop_.open_file(path);
}

void DesktopUi::show_message(const std::string& title, const std::string& text) {
    desktop_.show_message(title, text);
}

}  // namespace vesk::app
