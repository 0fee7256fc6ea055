// Global hotkeys through RegisterHotKey under Wine: a press typed through the system's input reaches the
// handler once however long it is held, its release follows, and a combination already held is refused
// with the text that says who holds it.
#include "platform/win/win_hotkeys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "support/poll.h"
#include "support/temp_dir.h"
#include "support/win/desktop.h"
#include "support/win/unix_shell.h"

namespace vesk::platform::win_backend {
namespace {

using namespace std::chrono_literals;
using Event = std::pair<std::uint32_t, bool>;

class HotkeysTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto created = WindowLoop::create();
        ASSERT_TRUE(created) << created.error();
        loop = *created;
        hotkeys = std::make_unique<WinHotkeys>(*loop, [this](std::uint32_t id, bool pressed) {
            events.emplace_back(id, pressed);
        });
    }

    Hotkey parsed(const char* text) {
        auto hotkey = parse_hotkey(text);
        EXPECT_TRUE(hotkey) << hotkey.error();
        return hotkey.value_or(Hotkey{});
    }

    std::shared_ptr<WindowLoop> loop;
    std::unique_ptr<WinHotkeys> hotkeys;
    std::vector<Event> events;
    test::TempDir dir;
};

TEST_F(HotkeysTest, APressHeldDownIsOnePressThenOneRelease) {
    const Hotkey translate = parsed("Ctrl+Alt+T");
    ASSERT_TRUE(hotkeys->register_hotkey(translate));
    // The keyboard's repeat sends the key again while it is held; Wine passes those on as hotkeys.
    test::send_keys({{VK_CONTROL, true}, {VK_MENU, true}, {'T', true}, {'T', true}, {'T', true}, {'T', true}});
    EXPECT_TRUE(test::pump_until([&] { return !events.empty(); }));
    test::pump_for(200ms);
    EXPECT_EQ(events, (std::vector<Event>{{translate.id, true}})) << "held: no release yet";
    test::send_keys({{'T', false}, {VK_MENU, false}, {VK_CONTROL, false}});
    EXPECT_TRUE(test::pump_until([&] { return events.size() >= 2; }));
    test::pump_for(200ms);
    EXPECT_EQ(events, (std::vector<Event>{{translate.id, true}, {translate.id, false}}));

    // The next press is a press again; another combination, or the key without its modifiers, is not one.
    test::send_keys({{VK_CONTROL, true}, {'T', true}, {'T', false}, {VK_CONTROL, false}});
    test::send_keys({{'T', true}, {'T', false}});
    test::send_keys({{VK_CONTROL, true}, {VK_MENU, true}, {'T', true}, {'T', false}, {VK_MENU, false}, {VK_CONTROL, false}});
    EXPECT_TRUE(test::pump_until([&] { return events.size() >= 4; }));
    test::pump_for(200ms);
    EXPECT_EQ(events, (std::vector<Event>{{translate.id, true}, {translate.id, false}, {translate.id, true},
                                          {translate.id, false}}));
}

TEST_F(HotkeysTest, TwoHotkeysEachReportTheirOwnId) {
    const Hotkey translate = parsed("Ctrl+Alt+T");
    const Hotkey mute = parsed("Ctrl+Alt+M");
    ASSERT_TRUE(hotkeys->register_hotkey(translate));
    ASSERT_TRUE(hotkeys->register_hotkey(mute));
    test::send_keys({{VK_CONTROL, true}, {VK_MENU, true}, {'M', true}, {'M', false}, {VK_MENU, false}, {VK_CONTROL, false}});
    EXPECT_TRUE(test::pump_until([&] { return events.size() >= 2; }));
    EXPECT_EQ(events, (std::vector<Event>{{mute.id, true}, {mute.id, false}}));
}

TEST_F(HotkeysTest, KeysTypedOnTheScreenReachTheHotkeyWhileAWineWindowHasTheFocus) {
    const Hotkey translate = parsed("Ctrl+Alt+T");
    ASSERT_TRUE(hotkeys->register_hotkey(translate));
    // Wine takes no grab on the X server: keys reach it only through a window of its own that has the
    // focus. A window of this test, shown and focused on the X display.
    HWND window = CreateWindowExW(0, L"STATIC", L"falandro-hotkey-focus", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 300, 300,
                                  200, 100, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(window, nullptr);
    test::pump_for(300ms);
    std::atomic<bool> typed{false};
    std::thread type([&] {
        typed = test::unix_shell(
            "xdotool search --sync --name falandro-hotkey-focus windowfocus --sync && "
            "xdotool keydown ctrl+alt+t && sleep 0.8 && xdotool keyup t alt ctrl",
            20s);
    });
    EXPECT_TRUE(test::pump_until([&] { return events.size() >= 2; }, 20s));
    type.join();
    DestroyWindow(window);
    ASSERT_TRUE(typed) << "xdotool on the desktop session's display";
    test::pump_for(200ms);
    EXPECT_EQ(events, (std::vector<Event>{{translate.id, true}, {translate.id, false}}))
        << "held for most of a second: one press whatever the X server's repeat";
}

TEST_F(HotkeysTest, ACombinationThisProgramHoldsIsRefusedAsAlreadyRegistered) {
    ASSERT_TRUE(hotkeys->register_hotkey(parsed("Ctrl+Alt+T")));
    const auto again = hotkeys->register_hotkey(parsed("ctrl + alt + t"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "HotKey already registered: Ctrl+Alt+KeyT");
}

TEST_F(HotkeysTest, ACombinationAnotherProgramHoldsIsRefusedAsUnableToRegister) {
    test::HotkeyHolder other(MOD_CONTROL | MOD_ALT, 'K', dir / "holder.txt");
    ASSERT_EQ(other.answer(), "held");
    const auto refused = hotkeys->register_hotkey(parsed("Ctrl+Alt+K"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Unable to register hotkey: Ctrl+Alt+KeyK");
    // Another combination is free.
    EXPECT_TRUE(hotkeys->register_hotkey(parsed("Ctrl+Shift+K")));
}

TEST_F(HotkeysTest, TheCombinationIsFreeAgainOnceTheServiceGoes) {
    ASSERT_TRUE(hotkeys->register_hotkey(parsed("Ctrl+Alt+T")));
    hotkeys.reset();
    test::HotkeyHolder other(MOD_CONTROL | MOD_ALT, 'T', dir / "holder.txt");
    EXPECT_EQ(other.answer(), "held");
}

TEST_F(HotkeysTest, TheKeypadEnterIsRefusedWithItsReason) {
    const auto refused = hotkeys->register_hotkey(parsed("Ctrl+NumpadEnter"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Unable to register hotkey: Ctrl+NumpadEnter (o Windows não distingue esta tecla)");
}

}  // namespace
}  // namespace vesk::platform::win_backend
