/*
 * Checks the tray's texts, the menu's labels and marks, and the settings a menu choice changes,
 * all through direct function calls with no window or panel. Inputs go in as plain values or a
 * MenuInputs; only apply_menu_change alters what it is given, the Config.
 */
#include "app/ui/tray_model.h"

#include <gtest/gtest.h>

namespace vesk::app {
namespace {

TEST(TrayTooltip, EachStateWithItsTexts) {
    EXPECT_EQ(tray_tooltip(true, std::nullopt, "pt-BR ⇄ en-US", "Ctrl+Alt+T"),
              "Falandro — tradução LIGADA pt-BR ⇄ en-US\nClique ou Ctrl+Alt+T para desligar");
    EXPECT_EQ(tray_tooltip(false, std::nullopt, "→ en-US", "o menu"),
              "Falandro — tradução desligada (voz original)\nClique ou o menu para ligar");
    // A notice wins over the translating flag: true is passed here and the error text still
    // replaces the LIGADA one.
    EXPECT_EQ(tray_tooltip(true, std::string("saída: sem crédito"), "→ en-US", "o menu"),
              "Falandro — erro: saída: sem crédito");
    EXPECT_EQ(tray_state(false, std::string("x")), TrayIconState::TrayAlert);
    EXPECT_EQ(tray_state(true, std::nullopt), TrayIconState::TrayOn);
}

// The limit counts characters, not bytes: 100 "ã" take 200 bytes, and the 90 that are kept take
// 180. Cutting at 90 bytes would keep only 45 of them.
TEST(TrayTooltip, AlertShowsNinetyCharactersNeverHalfOfOne) {
    std::string notice;
    for (int i = 0; i < 100; ++i) {
        notice += "ã";  // two bytes each
    }
    const std::string tooltip = tray_tooltip(false, notice, "", "");
    EXPECT_EQ(tooltip, "Falandro — erro: " + notice.substr(0, 180));
}

// The first flag is the outgoing direction and the second the incoming one, so swapping them at a
// call turns "→ en-US" into "ouvindo → pt-BR".
TEST(DirectionLabel, DependsOnWhichDirectionsRun) {
    EXPECT_EQ(direction_label(false, true, "pt-BR", "en-US"), "ouvindo → pt-BR");
    EXPECT_EQ(direction_label(true, true, "pt-BR", "en-US"), "pt-BR ⇄ en-US");
    EXPECT_EQ(direction_label(true, false, "pt-BR", "en-US"), "→ en-US");
}

TEST(MenuModel, LabelsChecksAndDisabledItems) {
    MenuInputs in;
    in.hotkey_label = "o menu";
    in.mute_hotkey_label = "Ctrl+Alt+M";
    in.translating = true;
    in.economy = false;
    in.mode = DirectionMode::ListenOnly;
    in.outbound_runs = false;
    in.headphones_known = true;
    const MenuModel menu = build_menu_model(in);
    EXPECT_EQ(menu[MenuItem::Translate].label, "Traduzir (o menu)");
    EXPECT_TRUE(menu[MenuItem::Translate].checked);
    EXPECT_EQ(menu[MenuItem::Mute].label, "Emudecer a saída (Ctrl+Alt+M)");
    EXPECT_FALSE(menu[MenuItem::Mute].enabled);
    EXPECT_FALSE(menu[MenuItem::Test].enabled);
    EXPECT_TRUE(menu[MenuItem::ProfileInterview].checked);
    EXPECT_FALSE(menu[MenuItem::ProfileEveryday].checked);
    EXPECT_TRUE(menu[MenuItem::ModeListen].checked);
    EXPECT_FALSE(menu[MenuItem::ModeConversation].checked);

    // The check marks and the greyed items come from separate inputs, so the mode and
    // outbound_runs have to be changed together to describe a run that speaks.
    in.mode = DirectionMode::SpeakOnly;
    in.outbound_runs = true;
    const MenuModel speak = build_menu_model(in);
    EXPECT_TRUE(speak[MenuItem::Mute].enabled);
    EXPECT_TRUE(speak[MenuItem::Test].enabled);
    EXPECT_TRUE(speak[MenuItem::ModeSpeak].checked);
}

TEST(MenuChange, SpeakKeepsTranslateIncomingAndConversationRestoresIt) {
    Config c;
    // Starting from false shows that ModeSpeak leaves the flag alone; Conversation must then come
    // out of that same Config, whatever the flag was before.
    c.translate_incoming = false;
    ASSERT_TRUE(apply_menu_change(MenuItem::ModeSpeak, c));
    EXPECT_EQ(c.directions, "speak");
    EXPECT_FALSE(c.translate_incoming);
    ASSERT_TRUE(apply_menu_change(MenuItem::ModeConversation, c));
    EXPECT_EQ(direction_mode(c), DirectionMode::Conversation);
    ASSERT_TRUE(apply_menu_change(MenuItem::ProfileInterview, c));
    EXPECT_FALSE(c.economy);
    // Quit is no setting, and the false result is how a caller tells that from a change made to
    // the Config.
    EXPECT_FALSE(apply_menu_change(MenuItem::Quit, c));
}

}  // namespace
}  // namespace vesk::app
