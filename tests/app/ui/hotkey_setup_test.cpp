/*
 * Turns hotkey texts, as a user would write them in the settings, into registrations through a
 * fake UI, then checks the returned id and label and the warnings left in the log. The fake keeps
 * the ids it has accepted for the length of one test, so the order of calls decides which of two
 * equal combinations wins. Each test starts with a new fixture and so with no ids taken.
 */
#include "app/ui/hotkey_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "support/temp_dir.h"

namespace vesk::app {
namespace {

// Registers like a hotkey service: each combination once.
class HotkeyUi : public RunUi {
  public:
    std::expected<void, std::string> build_menu(const MenuModel&) override { return {}; }
    std::expected<void, std::string> create_hotkey_manager() override { return {}; }
    std::expected<void, std::string> register_hotkey(const platform::Hotkey& hotkey) override {
        // Duplicates are judged by id, not by text: "ctrl + alt + t" and "Ctrl+Alt+T" parse to the
        // same id, so the second insert fails.
        if (!ids.insert(hotkey.id).second) {
            return std::unexpected("HotKey already registered: " + platform::hotkey_text(hotkey));
        }
        return {};
    }
    std::expected<void, std::string> create_tray() override { return {}; }
    void refresh_tray(TrayIconState, const std::string&) override {}
    void set_tooltip(const std::string&) override {}
    void set_checked(MenuItem, bool) override {}
    void remove_tray() override {}
    void open_file(const std::filesystem::path&) override {}
    void show_message(const std::string&, const std::string&) override {}

    std::set<std::uint32_t> ids;
};

class HotkeySetupTest : public ::testing::Test {
  protected:
    std::vector<std::string> lines() const {
        return vesk::test::log_lines(dir / "falandro.log");
    }

    // Must stay declared before `log`: the log's path is built from it, and members are destroyed
    // in reverse order, so the log goes first.
    test::TempDir dir;
    AppLogPtr log = AppLog::open(dir / "falandro.log");
    HotkeyUi ui;
};

TEST_F(HotkeySetupTest, LowerCaseWithSpacesWorksLikeTheDefault) {
    const auto r = register_configured_hotkey(ui, *log, "ctrl + alt + t", HotkeyRole::Translate);
    EXPECT_EQ(r.id, platform::parse_hotkey("Ctrl+Alt+T")->id);
    // The label keeps the text as typed, not the normalized spelling.
    EXPECT_EQ(r.label, "ctrl + alt + t");
    EXPECT_TRUE(lines().empty());
}

TEST_F(HotkeySetupTest, SameTextInBothSettingsLeavesTheMuteOneToTheMenu) {
    const auto translate = register_configured_hotkey(ui, *log, "Ctrl+Alt+T", HotkeyRole::Translate);
    // Same id as the call above, so this one is refused and falls back to the menu label; the
    // warning quotes the setting's text, then the normalized "Ctrl+Alt+KeyT".
    const auto mute = register_configured_hotkey(ui, *log, "Ctrl+Alt+T", HotkeyRole::Mute);
    EXPECT_TRUE(translate.id);
    EXPECT_FALSE(mute.id);
    EXPECT_EQ(mute.label, "o menu");
    EXPECT_THAT(lines(),
                ::testing::ElementsAre("aviso: não deu para registrar o atalho de emudecer Ctrl+Alt+T: "
                                       "HotKey already registered: Ctrl+Alt+KeyT"));
}

TEST_F(HotkeySetupTest, ParseErrorsNameTheSettingAndTheReason) {
    const auto mute = register_configured_hotkey(ui, *log, "", HotkeyRole::Mute);
    const auto translate = register_configured_hotkey(ui, *log, "Ctrl+T+Alt", HotkeyRole::Translate);
    EXPECT_FALSE(mute.id);
    EXPECT_EQ(mute.label, "o menu");
    EXPECT_EQ(translate.label, "o menu");
    // Still empty because neither text got as far as a successful registration.
    EXPECT_TRUE(ui.ids.empty());
    EXPECT_THAT(
        lines(),
        ::testing::ElementsAre(
            "aviso: atalho de emudecer inválido \"\": Found empty token while parsing hotkey: ",
            "aviso: atalho inválido \"Ctrl+T+Alt\": Invalid hotkey format: \"Ctrl+T+Alt\", an hotkey should "
            "have the modifiers first and only one main key, for example: \"Shift + Alt + K\""));
}

}  // namespace
}  // namespace vesk::app
