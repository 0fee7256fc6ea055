// The icon in Wine's notification area (its X11 driver shows it in a tray window of its own on the
// desktop session's screen) and its popup menu: clicks made on the screen reach the program, the menu is
// built as described, and its items come back with their tags.
#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/notify_icon.h"
#include "platform/win/popup_menu.h"
#include "platform/win/window_loop.h"
#include "support/poll.h"
#include "support/win/desktop.h"
#include "support/win/unix_shell.h"

namespace vesk::platform::win_backend {
namespace {

using namespace std::chrono_literals;

RgbaImage square(std::uint8_t red) {
    RgbaImage image{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)};
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        image.pixels[i] = red;
        image.pixels[i + 3] = 255;
    }
    return image;
}

MenuEntry entry(MenuEntry::Kind kind, std::uint32_t tag, std::string label, bool checked = false,
                bool enabled = true) {
    MenuEntry e;
    e.kind = kind;
    e.tag = tag;
    e.label = std::move(label);
    e.checked = checked;
    e.enabled = enabled;
    return e;
}

std::vector<MenuEntry> sample_entries() {
    MenuEntry separator;
    separator.kind = MenuEntry::Kind::Separator;
    MenuEntry profile = entry(MenuEntry::Kind::Submenu, 0, "Perfil");
    profile.children = {entry(MenuEntry::Kind::Check, 2, "Entrevista (qualidade máxima)", false),
                        entry(MenuEntry::Kind::Check, 3, "Dia a dia (econômico)", true)};
    return {entry(MenuEntry::Kind::Check, 0, "Traduzir (Ctrl+Alt+T)", true),
            entry(MenuEntry::Kind::Check, 1, "Emudecer a saída (o menu)", false, false),
            separator,
            profile,
            separator,
            entry(MenuEntry::Kind::Item, 8, "Testar a tradução (ouvir no fone, 10 s)", false, false),
            entry(MenuEntry::Kind::Item, 12, "Sair")};
}

// Whether the shell still knows an icon: changing nothing in it fails for one it does not have.
bool shell_knows(HWND window, UINT id) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = id;
    return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}


struct ItemState {
    std::wstring label;
    UINT type = 0;
    UINT state = 0;
    UINT command = 0;
    HMENU submenu = nullptr;
};

ItemState item_at(HMENU menu, UINT position) {
    wchar_t label[200] = {};
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_SUBMENU | MIIM_STRING;
    info.dwTypeData = label;
    info.cch = 200;
    EXPECT_TRUE(GetMenuItemInfoW(menu, position, TRUE, &info));
    return {label, info.fType, info.fState, info.wID, info.hSubMenu};
}

class TrayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto created = WindowLoop::create();
        ASSERT_TRUE(created) << created.error();
        loop = *created;
        auto built = PopupMenu::create(*loop, sample_entries(), [this](std::uint32_t tag) { chosen.push_back(tag); });
        ASSERT_TRUE(built) << built.error();
        menu = std::move(*built);
    }

    std::unique_ptr<NotifyIcon> make_icon() {
        auto icon = NotifyIcon::create(*loop, *menu, "Falandro", square(200), [this] { ++activations; });
        EXPECT_TRUE(icon) << icon.error();
        return icon ? std::move(*icon) : nullptr;
    }

    std::shared_ptr<WindowLoop> loop;
    std::unique_ptr<PopupMenu> menu;
    std::vector<std::uint32_t> chosen;
    int activations = 0;
};

TEST_F(TrayTest, TheIconIsInWinesTrayUntilItGoes) {
    const auto before = test::wine_tray_icons();
    auto icon = make_icon();
    ASSERT_TRUE(icon);
    EXPECT_TRUE(shell_knows(loop->window(), icon->id()));
    EXPECT_FALSE(shell_knows(loop->window(), icon->id() + 1000));
    test::pump_for(200ms);
    EXPECT_EQ(test::wine_tray_icons().size(), before.size() + 1) << "drawn in Wine's tray window";
    icon->set_tooltip(std::string(400, 'x'));
    icon->set_image(square(20));
    EXPECT_TRUE(shell_knows(loop->window(), icon->id()));
    const UINT id = icon->id();
    icon.reset();
    EXPECT_FALSE(shell_knows(loop->window(), id));
}

TEST_F(TrayTest, AClickOnTheScreenReportsActivateOnceAndARightClickOpensTheMenu) {
    const auto before = test::wine_tray_icons();
    auto icon = make_icon();
    ASSERT_TRUE(icon);
    std::vector<HWND> ours;
    ASSERT_TRUE(test::pump_until([&] {
        ours.clear();
        for (HWND w : test::wine_tray_icons()) {
            if (std::find(before.begin(), before.end(), w) == before.end()) {
                ours.push_back(w);
            }
        }
        return ours.size() == 1;
    }));
    RECT rect{};
    ASSERT_TRUE(GetWindowRect(ours[0], &rect));
    const std::string at = std::to_string((rect.left + rect.right) / 2) + " " + std::to_string((rect.top + rect.bottom) / 2);

    // A real click on the X display (XTest), through Wine's tray to our window.
    std::atomic<bool> clicked{false};
    std::thread click([&] { clicked = test::unix_shell("xdotool mousemove " + at + " click 1"); });
    EXPECT_TRUE(test::pump_until([&] { return activations == 1; }));
    click.join();
    ASSERT_TRUE(clicked) << "xdotool on the desktop session's display";
    test::pump_for(300ms);
    EXPECT_EQ(activations, 1) << "the button's release and the shell's select are one click";

    // The right button opens the menu; Escape closes it with nothing chosen, Down and Enter choose the
    // first item. The menu is modal on this thread, so the keys come from another.
    std::atomic<bool> menu_seen{false};
    std::thread keys([&] {
        const bool shown = test::eventually(
            [] {
                HWND popup = FindWindowW(L"#32768", nullptr);
                return popup != nullptr && IsWindowVisible(popup);
            },
            10s, 20ms);
        menu_seen = shown;
        if (shown) {
            test::send_keys({{VK_DOWN, true}, {VK_DOWN, false}, {VK_RETURN, true}, {VK_RETURN, false}});
        }
    });
    std::thread right([&] { test::unix_shell("xdotool mousemove " + at + " click 3"); });
    EXPECT_TRUE(test::pump_until([&] { return !chosen.empty(); }));
    right.join();
    keys.join();
    EXPECT_TRUE(menu_seen);
    EXPECT_EQ(chosen, std::vector<std::uint32_t>{0}) << "the first item's tag";
    EXPECT_EQ(activations, 1) << "the right button does not activate";
}

TEST_F(TrayTest, TheIconComesBackWhenTheTaskbarStartsAgain) {
    auto icon = make_icon();
    ASSERT_TRUE(icon);
    // What a new Explorer does: it knows no icon, then tells every top-level window it is there.
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = loop->window();
    data.uID = icon->id();
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
    ASSERT_FALSE(shell_knows(loop->window(), icon->id()));
    const UINT taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
    // To every top-level window: ours must be one (a message-only window would not hear it).
    SendMessageTimeoutW(HWND_BROADCAST, taskbar_created, 0, 0, SMTO_ABORTIFHUNG, 2000, nullptr);
    EXPECT_TRUE(shell_knows(loop->window(), icon->id()));
    // A second announcement while the icon is there changes nothing.
    SendMessageW(loop->window(), taskbar_created, 0, 0);
    EXPECT_TRUE(shell_knows(loop->window(), icon->id()));
}

TEST_F(TrayTest, TheMenuHasItsItemsMarksAndDisabledStates) {
    HMENU root = menu->handle();
    ASSERT_EQ(GetMenuItemCount(root), 7);
    const ItemState translate = item_at(root, 0);
    EXPECT_EQ(translate.label, L"Traduzir (Ctrl+Alt+T)");
    EXPECT_NE(translate.state & MFS_CHECKED, 0U);
    EXPECT_EQ(translate.state & MFS_DISABLED, 0U);
    EXPECT_EQ(menu->commands().tag_of(translate.command), 0U);

    const ItemState mute = item_at(root, 1);
    EXPECT_EQ(mute.state & MFS_CHECKED, 0U);
    EXPECT_NE(mute.state & MFS_DISABLED, 0U);
    EXPECT_NE(item_at(root, 2).type & MFT_SEPARATOR, 0U);

    const ItemState profile = item_at(root, 3);
    EXPECT_EQ(profile.label, L"Perfil");
    ASSERT_NE(profile.submenu, nullptr);
    ASSERT_EQ(GetMenuItemCount(profile.submenu), 2);
    EXPECT_EQ(item_at(profile.submenu, 0).label, L"Entrevista (qualidade m\u00e1xima)");
    EXPECT_EQ(item_at(profile.submenu, 0).state & MFS_CHECKED, 0U);
    EXPECT_NE(item_at(profile.submenu, 1).state & MFS_CHECKED, 0U);
    EXPECT_EQ(menu->commands().tag_of(item_at(profile.submenu, 1).command), 3U);

    EXPECT_NE(item_at(root, 5).state & MFS_DISABLED, 0U);
    EXPECT_EQ(item_at(root, 6).label, L"Sair");

    // Marks change in place, inside submenus too.
    menu->set_checked(0, false);
    menu->set_checked(2, true);
    menu->set_checked(3, false);
    EXPECT_EQ(item_at(root, 0).state & MFS_CHECKED, 0U);
    EXPECT_NE(item_at(profile.submenu, 0).state & MFS_CHECKED, 0U);
    EXPECT_EQ(item_at(profile.submenu, 1).state & MFS_CHECKED, 0U);
}

TEST_F(TrayTest, EachItemsCommandReachesTheHandlerWithItsTag) {
    // The message a chosen item posts to the window, for every item, submenus' included.
    const std::vector<std::uint32_t> tags = {0, 1, 2, 3, 8, 12};
    for (const std::uint32_t tag : tags) {
        const auto commands = menu->commands().commands_of(tag);
        ASSERT_EQ(commands.size(), 1U) << tag;
        PostMessageW(loop->window(), WM_COMMAND, MAKEWPARAM(commands[0], 0), 0);
    }
    // Not a menu's: an accelerator's, a control's, a number no item has.
    const UINT first = menu->commands().first();
    PostMessageW(loop->window(), WM_COMMAND, MAKEWPARAM(first, 1), 0);
    PostMessageW(loop->window(), WM_COMMAND, MAKEWPARAM(first, 0), reinterpret_cast<LPARAM>(loop->window()));
    PostMessageW(loop->window(), WM_COMMAND, MAKEWPARAM(first + 100, 0), 0);
    EXPECT_TRUE(test::pump_until([&] { return chosen.size() >= tags.size(); }));
    test::pump_for(100ms);
    EXPECT_EQ(chosen, tags);
}

}  // namespace
}  // namespace vesk::platform::win_backend
