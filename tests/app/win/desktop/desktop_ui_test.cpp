// The run's tray menu and hotkeys on the Windows desktop: the program's own menu as Windows shows it, its
// items coming back to the run as menu events, and the hotkey warnings with the "o menu" fallback when
// this program or another one already holds a combination.
#include "app/ui/desktop_ui.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <sstream>
#include <variant>
#include <vector>

#include "app/ui/hotkey_setup.h"
#include "platform/win/popup_menu.h"
#include "platform/win/win_desktop.h"
#include "support/temp_dir.h"
#include "support/win/desktop.h"

namespace vesk::app {
namespace {

using namespace std::chrono_literals;

// The Windows desktop, keeping hold of the menu it builds for the run so that the test can look inside.
class SeeingDesktop : public platform::Desktop {
  public:
    // Keeps only a reference, so the wrapped desktop has to outlive this object. Every override
    // forwards to it, and build_menu alone does something more.
    explicit SeeingDesktop(platform::Desktop& real) : real_(real) {}
    platform::MainLoopPtr loop() override { return real_.loop(); }
    std::expected<std::unique_ptr<platform::TrayMenu>, std::string> build_menu(
        const std::vector<platform::MenuEntry>& entries, std::function<void(std::uint32_t tag)> on_item) override {
        // on_item is moved on untouched, so menu picks still travel from the real desktop to
        // DesktopUi without passing through this class.
        auto built = real_.build_menu(entries, std::move(on_item));
        // Ownership of the menu goes to the caller; only a raw pointer stays here. It becomes null
        // when building failed or when the result is not a PopupMenu, which the test checks before
        // using it.
        menu = built ? dynamic_cast<platform::win_backend::PopupMenu*>(built->get()) : nullptr;
        return built;
    }
    std::expected<std::unique_ptr<platform::TrayIcon>, std::string> create_tray(
        platform::TrayMenu& m, const std::string& tooltip, const platform::RgbaImage& image,
        std::function<void()> on_activate) override {
        return real_.create_tray(m, tooltip, image, std::move(on_activate));
    }
    std::expected<std::unique_ptr<platform::HotkeyService>, std::string> create_hotkeys(
        std::function<void(std::uint32_t id, bool pressed)> on_hotkey) override {
        return real_.create_hotkeys(std::move(on_hotkey));
    }
    void show_message(const std::string& title, const std::string& text) override { real_.show_message(title, text); }
    void open_file(const std::filesystem::path& path) override { real_.open_file(path); }
    std::expected<std::unique_ptr<platform::WebViewWindow>, platform::WebViewWindowError> open_web_view(
        platform::WebViewWindowOptions options) override {
        return real_.open_web_view(std::move(options));
    }

    // Not owned: it points at the menu from the latest build_menu call and is good only while the
    // caller keeps that menu alive.
    platform::win_backend::PopupMenu* menu = nullptr;

  private:
    platform::Desktop& real_;
};

class WindowsDesktopUiTest : public ::testing::Test {
  protected:
    // Builds the chain from the inside out: the real desktop, the wrapper around it, then the
    // DesktopUi that sees only the wrapper. A failed create ends SetUp early, and googletest then
    // skips the test body, so no test meets a null ui.
    void SetUp() override {
        auto created = platform::win_backend::WinDesktop::create(log);
        ASSERT_TRUE(created) << created.error();
        desktop = std::move(*created);
        seeing = std::make_unique<SeeingDesktop>(*desktop);
        // Whatever the ui reports lands in events in order of arrival; the tests read that vector
        // instead of a run loop.
        ui = std::make_unique<DesktopUi>(*seeing, [this](AppEvent e) { events.push_back(std::move(e)); });
    }

    // Reads the file back from disk, so the tests check what was really written by log, which has
    // the same path.
    std::vector<std::string> lines() const {
        return vesk::test::log_lines(dir / "falandro.log");
    }

    // The order of these members matters. log's initializer uses dir, so dir comes first; on
    // destruction, which runs backwards, ui goes before the seeing and desktop objects it relies
    // on, and the folder goes last.
    test::TempDir dir;
    AppLogPtr log = AppLog::open(dir / "falandro.log");
    std::unique_ptr<platform::win_backend::WinDesktop> desktop;
    std::unique_ptr<SeeingDesktop> seeing;
    std::unique_ptr<DesktopUi> ui;
    std::vector<AppEvent> events;
};

// Returns the raw flag bits. MF_ENABLED and MF_UNCHECKED are both zero, so the callers mask with
// MF_GRAYED or MF_CHECKED and compare with 0.
UINT state_of(HMENU menu, UINT command) {
    return GetMenuState(menu, command, MF_BYCOMMAND);
}

TEST_F(WindowsDesktopUiTest, TheMenuOfAListenOnlyRunAndItsItemsComingBackAsMenuEvents) {
    MenuInputs in;
    in.hotkey_label = "Ctrl+Alt+T";
    in.mute_hotkey_label = "o menu";
    in.translating = true;
    in.economy = true;
    in.mode = DirectionMode::ListenOnly;
    // With no outbound direction there is nothing to mute or test, so both of those items are
    // expected grayed below.
    in.outbound_runs = false;
    in.headphones_known = true;
    ASSERT_TRUE(ui->build_menu(build_menu_model(in)));
    platform::win_backend::PopupMenu* menu = seeing->menu;
    ASSERT_NE(menu, nullptr);
    // Windows knows items by command id, the program by MenuItem tag; commands_of leads from the
    // tag to its ids. at(0) throws when an item has none, which fails the test instead of querying
    // a made-up id.
    const auto command = [&](MenuItem item) {
        return menu->commands().commands_of(static_cast<std::uint32_t>(item)).at(0);
    };
    HMENU root = menu->handle();
    // GetMenuItemCount counts separators too, and a submenu as one entry, so adding either to the
    // top level changes the 13.
    EXPECT_EQ(GetMenuItemCount(root), 13);
    EXPECT_NE(state_of(root, command(MenuItem::Translate)) & MF_CHECKED, 0U);
    EXPECT_NE(state_of(root, command(MenuItem::Mute)) & MF_GRAYED, 0U) << "no outbound direction";
    EXPECT_NE(state_of(root, command(MenuItem::Test)) & MF_GRAYED, 0U);
    EXPECT_NE(state_of(root, command(MenuItem::ProfileEveryday)) & MF_CHECKED, 0U);
    EXPECT_EQ(state_of(root, command(MenuItem::ProfileInterview)) & MF_CHECKED, 0U);
    EXPECT_NE(state_of(root, command(MenuItem::ModeListen)) & MF_CHECKED, 0U);
    EXPECT_EQ(state_of(root, command(MenuItem::Quit)) & MF_GRAYED, 0U);
    wchar_t label[100] = {};
    // The buffer starts zeroed, so a failed lookup leaves an empty string and the comparison
    // fails. The part in parentheses is mute_hotkey_label as given above.
    GetMenuStringW(root, command(MenuItem::Mute), label, 100, MF_BYCOMMAND);
    EXPECT_EQ(std::wstring(label), L"Emudecer a sa\u00edda (o menu)");

    // The same HMENU is read again afterwards: the check mark has to change in the live menu,
    // without a rebuild.
    ui->set_checked(MenuItem::Translate, false);
    EXPECT_EQ(state_of(root, command(MenuItem::Translate)) & MF_CHECKED, 0U);

    // Deliberately not one item repeated: four different ones let the final comparison catch a
    // wrong mapping as well as a wrong order.
    const std::vector<MenuItem> items = {MenuItem::Settings, MenuItem::ModeConversation, MenuItem::Log, MenuItem::Quit};
    for (const MenuItem item : items) {
        // A WM_COMMAND with a zero high word is what Windows sends for a menu pick. Being posted,
        // it waits in the queue until pump_until handles it, and posted messages keep their order.
        PostMessageW(desktop->window_loop().window(), WM_COMMAND, MAKEWPARAM(command(item), 0), 0);
    }
    EXPECT_TRUE(test::pump_until([&] { return events.size() == items.size(); }));
    std::vector<MenuItem> seen;
    for (const AppEvent& e : events) {
        // std::get would throw on another kind of event; asserting first gives a readable failure.
        ASSERT_TRUE(std::holds_alternative<MenuEvent>(e));
        seen.push_back(std::get<MenuEvent>(e).item);
    }
    EXPECT_EQ(seen, items);
}

TEST_F(WindowsDesktopUiTest, TheSameTextTwiceLeavesTheMuteHotkeyToTheMenu) {
    ASSERT_TRUE(ui->create_hotkey_manager());
    // Translate goes first and so takes the combination; the outcome for Mute depends on this
    // order.
    const auto translate = register_configured_hotkey(*ui, *log, "Ctrl+Alt+T", HotkeyRole::Translate);
    const auto mute = register_configured_hotkey(*ui, *log, "ctrl + alt + t", HotkeyRole::Mute);
    EXPECT_TRUE(translate.id);
    EXPECT_EQ(translate.label, "Ctrl+Alt+T");
    // An empty id means nothing was registered, and the label then names the menu as the way to
    // reach the action.
    EXPECT_FALSE(mute.id);
    EXPECT_EQ(mute.label, "o menu");
    // ElementsAre wants exactly this one line, so the successful registration must log nothing.
    // The warning quotes the text as configured, then the normalized form: "ctrl + alt + t"
    // becomes Ctrl+Alt+KeyT, which is why it collides with "Ctrl+Alt+T".
    EXPECT_THAT(lines(), ::testing::ElementsAre("aviso: não deu para registrar o atalho de emudecer ctrl + alt + t: "
                                                "HotKey already registered: Ctrl+Alt+KeyT"));

    // The translate hotkey works, and its press reaches the run as a hotkey event.
    test::send_keys({{VK_CONTROL, true}, {VK_MENU, true}, {'T', true}, {'T', false}, {VK_MENU, false}, {VK_CONTROL, false}});
    EXPECT_TRUE(test::pump_until([&] { return !events.empty(); }));
    ASSERT_FALSE(events.empty());
    // Only the first event is examined, since the release of the key may add another after it.
    ASSERT_TRUE(std::holds_alternative<HotkeyEvent>(events[0]));
    EXPECT_EQ(std::get<HotkeyEvent>(events[0]).id, *translate.id);
    EXPECT_TRUE(std::get<HotkeyEvent>(events[0]).pressed);
}

TEST_F(WindowsDesktopUiTest, AHotkeyAnotherProgramHoldsIsLeftToTheMenuWithItsWarning) {
    test::HotkeyHolder other(MOD_CONTROL | MOD_ALT, 'M', dir / "holder.txt");
    // The combination must be held before the program tries it, otherwise the registration below
    // could succeed.
    ASSERT_EQ(other.answer(), "held");
    ASSERT_TRUE(ui->create_hotkey_manager());
    const auto translate = register_configured_hotkey(*ui, *log, "Ctrl+Alt+T", HotkeyRole::Translate);
    const auto mute = register_configured_hotkey(*ui, *log, "Ctrl+Alt+M", HotkeyRole::Mute);
    EXPECT_TRUE(translate.id);
    EXPECT_FALSE(mute.id);
    EXPECT_EQ(mute.label, "o menu");
    // The reason differs from the one for a duplicate inside the program: here the registration
    // itself is refused, and the translate hotkey is unaffected.
    EXPECT_THAT(lines(), ::testing::ElementsAre("aviso: não deu para registrar o atalho de emudecer Ctrl+Alt+M: "
                                                "Unable to register hotkey: Ctrl+Alt+KeyM"));
}

}  // namespace
}  // namespace vesk::app
