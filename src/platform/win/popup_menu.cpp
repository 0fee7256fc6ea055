/*
 * Builds a Windows popup menu from the tray's entries and turns a chosen command number back into
 * the entry's tag. create() reserves a block of numbers, MenuCommands records the tag of each, and
 * PopupMenu::add() gives the same numbers to the real items. Both walk the entries in the same
 * order and must keep doing so, or a click would report another item's tag. show() only opens the
 * menu; the choice arrives through the window loop's handler, which passes the tag to the
 * callback.
 */
#include "platform/win/popup_menu.h"

#include <atomic>
#include <limits>

#include "common/win/wide.h"

namespace vesk::platform::win_backend {

MenuCommands::MenuCommands(const std::vector<MenuEntry>& entries, UINT first) : first_(first == 0 ? 1 : first) {
    add(entries);
}

// Only items and checks take a number; separators and the submenu entry itself take none. With
// first_ at 5, the entries a, a submenu of b and c, a separator and d get 5, 6, 7 and 8.
void MenuCommands::add(const std::vector<MenuEntry>& entries) {
    for (const MenuEntry& entry : entries) {
        switch (entry.kind) {
            case MenuEntry::Kind::Item:
            case MenuEntry::Kind::Check:
                tags_.push_back(entry.tag);
                break;
            case MenuEntry::Kind::Submenu:
                add(entry.children);
                break;
            case MenuEntry::Kind::Separator:
                break;
        }
    }
}

std::optional<std::uint32_t> MenuCommands::tag_of(UINT command) const {
    // The first test also keeps the unsigned subtraction from wrapping. Command 0 never matches,
    // as first_ is at least 1.
    if (command < first_ || command - first_ >= tags_.size()) {
        return std::nullopt;
    }
    return tags_[command - first_];
}

std::vector<UINT> MenuCommands::commands_of(std::uint32_t tag) const {
    std::vector<UINT> out;
    for (std::size_t i = 0; i < tags_.size(); ++i) {
        if (tags_[i] == tag) {
            out.push_back(first_ + static_cast<UINT>(i));
        }
    }
    return out;
}

std::wstring menu_label(std::string_view utf8) {
    std::wstring out;
    for (const wchar_t c : win::to_wide(utf8)) {
        // Doubling makes Windows draw a single "&": "Som & voz" is passed on as "Som && voz".
        if (c == L'&') {
            out += L'&';
        }
        out += c;
    }
    return out;
}

namespace {

// The first command number of the next menu.
std::atomic<UINT> g_next_first{1};

}  // namespace

PopupMenu::PopupMenu(WindowLoop& loop, MenuCommands commands, std::function<void(std::uint32_t)> on_item)
    : loop_(loop), commands_(std::move(commands)), on_item_(std::move(on_item)) {}

std::expected<std::unique_ptr<PopupMenu>, std::string> PopupMenu::create(
    WindowLoop& loop, const std::vector<MenuEntry>& entries, std::function<void(std::uint32_t)> on_item) {
    constexpr UINT kLast = std::numeric_limits<WORD>::max();
    // A first pass just to count the items, as the block's size must be known before its first
    // number can be chosen.
    const MenuCommands counted(entries);
    // WM_COMMAND carries the number in 16 bits, so a menu that could not fit even when starting at
    // 1 is refused; 65534 items are the limit.
    if (counted.size() >= kLast) {
        return std::unexpected(std::string("o menu tem itens demais"));
    }
    const auto size = static_cast<UINT>(counted.size());
    UINT next_first = g_next_first.load();
    UINT first = 0;
    // The exchange reloads next_first when another thread got there first, and the choice is made
    // again. With 65530 next and 10 items the block would pass 65535, so it starts at 1 and leaves
    // 11 for the next menu.
    do {
        // The numbers start over once they run out; the menus that had them are long gone by then.
        first = next_first + size <= kLast ? next_first : 1;
    } while (!g_next_first.compare_exchange_weak(next_first, first + size));
    std::unique_ptr<PopupMenu> menu(new PopupMenu(loop, MenuCommands(entries, first), std::move(on_item)));
    menu->menu_ = ::CreatePopupMenu();
    UINT next = first;
    // On failure the destructor frees what was built so far; no handler is registered yet.
    if (menu->menu_ == nullptr || !menu->add(menu->menu_, entries, next)) {
        return std::unexpected("o menu não foi criado: " + win::system_message(::GetLastError()));
    }
    PopupMenu* self = menu.get();
    menu->handler_ = loop.add_handler([self](UINT message, WPARAM wparam, LPARAM lparam, LRESULT& result) {
        // A menu's command: no control sent it (lparam) and it came from a menu, not an accelerator.
        if (message != WM_COMMAND || lparam != 0 || HIWORD(wparam) != 0) {
            return false;
        }
        const auto tag = self->commands_.tag_of(LOWORD(wparam));
        // A number outside this menu's block is left for the other handlers of the window, such as
        // another menu's.
        if (!tag) {
            return false;
        }
        self->on_item_(*tag);
        result = 0;
        return true;
    });
    return menu;
}

PopupMenu::~PopupMenu() {
    if (handler_ != 0) {
        loop_.remove_handler(handler_);
    }
    if (menu_ != nullptr) {
        // Destroys the submenus with it.
        ::DestroyMenu(menu_);
    }
}

bool PopupMenu::add(HMENU parent, const std::vector<MenuEntry>& entries, UINT& next_command) {
    for (const MenuEntry& entry : entries) {
        const UINT enabled = entry.enabled ? MF_ENABLED : MF_GRAYED;
        BOOL added = FALSE;
        switch (entry.kind) {
            case MenuEntry::Kind::Separator:
                added = ::AppendMenuW(parent, MF_SEPARATOR, 0, nullptr);
                break;
            case MenuEntry::Kind::Submenu: {
                HMENU sub = ::CreatePopupMenu();
                // A submenu belongs to its parent only once it is appended; until then each
                // failure path here has to destroy it. next_command is passed by reference so that
                // numbering runs on after the children.
                if (sub == nullptr || !add(sub, entry.children, next_command)) {
                    if (sub != nullptr) {
                        ::DestroyMenu(sub);
                    }
                    return false;
                }
                added = ::AppendMenuW(parent, MF_POPUP | enabled, reinterpret_cast<UINT_PTR>(sub),
                                      menu_label(entry.label).c_str());
                if (!added) {
                    ::DestroyMenu(sub);
                }
                break;
            }
            case MenuEntry::Kind::Item:
            case MenuEntry::Kind::Check: {
                const UINT checked =
                    entry.kind == MenuEntry::Kind::Check && entry.checked ? MF_CHECKED : MF_UNCHECKED;
                added = ::AppendMenuW(parent, MF_STRING | enabled | checked, next_command++,
                                      menu_label(entry.label).c_str());
                break;
            }
        }
        if (!added) {
            return false;
        }
    }
    return true;
}

void PopupMenu::set_checked(std::uint32_t tag, bool checked) {
    // A tag may stand for several items, and all of them are updated; an unknown tag changes
    // nothing.
    for (const UINT command : commands_.commands_of(tag)) {
        // By command, which finds the item inside the submenus too.
        ::CheckMenuItem(menu_, command, checked ? UINT{MF_BYCOMMAND | MF_CHECKED} : UINT{MF_BYCOMMAND | MF_UNCHECKED});
    }
}

void PopupMenu::show(POINT at) {
    HWND window = loop_.window();
    // Without the foreground the menu would not close when the user clicks elsewhere; the empty message
    // after it lets the next click on the icon open it again at once.
    ::SetForegroundWindow(window);
    // Follows the system setting for which side menus drop to; with the bottom alignment below,
    // the menu opens upwards from the point.
    const UINT align = ::GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? UINT{TPM_RIGHTALIGN} : UINT{TPM_LEFTALIGN};
    ::TrackPopupMenuEx(menu_, align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, at.x, at.y, window, nullptr);
    ::PostMessageW(window, WM_NULL, 0, 0);
}

}  // namespace vesk::platform::win_backend
