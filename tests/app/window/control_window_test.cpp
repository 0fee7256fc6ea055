// Without a panel to show the tray icon (stock GNOME) the menu is a small window: every item of the tray's
// menu with its check marks and greyed items, each doing what the item does; closing it only hides it; and
// it follows the panel (its StatusNotifierWatcher) as it comes and goes during the run.

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/desktop_ui.h"
#include "app/ui/tray_model.h"
#include "common/app_log.h"
#include "platform/linux/control_window.h"
#include "platform/linux/dbus_menu.h"
#include "platform/linux/tray_or_window.h"
#include "support/private_bus.h"
#include "support/status_notifier_watcher.h"
#include "support/temp_dir.h"

namespace vesk::app {
namespace {

using namespace std::chrono_literals;

template <class Pred>
bool spin_until(Pred done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(2000);
    }
    return true;
}

// What the window shows of the menu, one line per widget: "[x] " for a check box, "(cinza)" for a greyed
// one, "Perfil:" for a group and its members indented, "---" for a separator.
void describe(GtkWidget* widget, const std::string& indent, std::vector<std::string>& out,
              std::vector<GtkWidget*>& buttons) {
    const std::string grey = gtk_widget_get_sensitive(widget) ? "" : " (cinza)";
    if (GTK_IS_CHECK_BUTTON(widget)) {
        const bool on = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(widget)) != FALSE;
        out.push_back(indent + (on ? "[x] " : "[ ] ") + gtk_button_get_label(GTK_BUTTON(widget)) + grey);
        buttons.push_back(widget);
        return;
    }
    if (GTK_IS_BUTTON(widget)) {
        out.push_back(indent + gtk_button_get_label(GTK_BUTTON(widget)) + grey);
        buttons.push_back(widget);
        return;
    }
    if (GTK_IS_SEPARATOR(widget)) {
        out.push_back(indent + "---");
        return;
    }
    std::string inner = indent;
    if (GTK_IS_FRAME(widget)) {
        out.push_back(indent + gtk_frame_get_label(GTK_FRAME(widget)) + ":");
        inner += "  ";
    }
    if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* it = children; it != nullptr; it = it->next) {
            describe(static_cast<GtkWidget*>(it->data), inner, out, buttons);
        }
        g_list_free(children);
    }
}

struct Shown {
    std::vector<std::string> lines;
    std::vector<GtkWidget*> buttons;
};

Shown shown(const platform::ControlWindow& window) {
    Shown s;
    describe(window.widget(), "", s.lines, s.buttons);
    // The status line's separator comes first; the menu follows it.
    if (!s.lines.empty() && s.lines.front() == "---") {
        s.lines.erase(s.lines.begin());
    }
    return s;
}

class ControlWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr || !gtk_init_check(nullptr, nullptr)) {
            GTEST_SKIP() << "sem tela (DISPLAY): as janelas precisam de um servidor X";
        }
    }

    // The menu of a listen-only run with no headphones: mute and test greyed, the other states visible.
    static std::vector<platform::MenuEntry> listen_only_menu() {
        MenuInputs inputs;
        inputs.hotkey_label = "Ctrl+Alt+T";
        inputs.mute_hotkey_label = "Ctrl+Alt+M";
        inputs.mode = DirectionMode::ListenOnly;
        inputs.outbound_runs = false;
        inputs.captions = true;
        return menu_entries(build_menu_model(inputs));
    }

    std::vector<std::uint32_t> chosen;
    test::TempDir dir;
};

TEST_F(ControlWindowTest, ShowsEveryItemOfTheMenuAndEachDoesWhatTheItemDoes) {
    platform::ControlWindow window(listen_only_menu(), [&](std::uint32_t tag) { chosen.push_back(tag); });
    Shown s = shown(window);
    EXPECT_EQ(s.lines, (std::vector<std::string>{
                           "[ ] Traduzir (Ctrl+Alt+T)",
                           "[ ] Emudecer a saída (Ctrl+Alt+M) (cinza)",
                           "---",
                           "Perfil:",
                           "  [ ] Entrevista (qualidade máxima)",
                           "  [x] Dia a dia (econômico)",
                           "Como vou usar:",
                           "  [ ] Conversa",
                           "  [ ] Só falar (vídeo, apresentação)",
                           "  [x] Só ouvir (aula, palestra)",
                           "---",
                           "[x] Legendas ao vivo",
                           "Testar a tradução (ouvir no fone, 10 s) (cinza)",
                           "Gerar ata da última reunião",
                           "Abrir configuração",
                           "Abrir log",
                           "---",
                           "Sair",
                       }));

    // Every item that may be chosen reports its own item, in the menu's order.
    for (GtkWidget* button : s.buttons) {
        if (gtk_widget_get_sensitive(button) != FALSE) {
            gtk_button_clicked(GTK_BUTTON(button));
        }
    }
    const std::vector<std::uint32_t> want = {static_cast<std::uint32_t>(MenuItem::Translate),
                                             static_cast<std::uint32_t>(MenuItem::ProfileInterview),
                                             static_cast<std::uint32_t>(MenuItem::ProfileEveryday),
                                             static_cast<std::uint32_t>(MenuItem::ModeConversation),
                                             static_cast<std::uint32_t>(MenuItem::ModeSpeak),
                                             static_cast<std::uint32_t>(MenuItem::ModeListen),
                                             static_cast<std::uint32_t>(MenuItem::Captions),
                                             static_cast<std::uint32_t>(MenuItem::Minutes),
                                             static_cast<std::uint32_t>(MenuItem::Settings),
                                             static_cast<std::uint32_t>(MenuItem::Log),
                                             static_cast<std::uint32_t>(MenuItem::Quit)};
    EXPECT_EQ(chosen, want);

    // A click does not change a check mark by itself: the run does, as it does the tray's.
    EXPECT_EQ(shown(window).lines, s.lines);
    window.set_checked(static_cast<std::uint32_t>(MenuItem::Translate), true);
    window.set_checked(static_cast<std::uint32_t>(MenuItem::Captions), false);
    const auto now = shown(window).lines;
    EXPECT_EQ(now.at(0), "[x] Traduzir (Ctrl+Alt+T)");
    EXPECT_EQ(now.at(11), "[ ] Legendas ao vivo");
    EXPECT_EQ(chosen.size(), want.size()) << "the run's own changes are not clicks";
}

TEST_F(ControlWindowTest, ClosingHidesItAndItComesBackWhenAskedFor) {
    platform::ControlWindow window(listen_only_menu(), [&](std::uint32_t tag) { chosen.push_back(tag); });
    window.present();
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(window.widget()) != FALSE; }));
    gtk_window_close(GTK_WINDOW(window.widget()));
    ASSERT_TRUE(spin_until([&] { return !window.visible(); }));
    EXPECT_TRUE(chosen.empty()) << "closing is not Sair";
    window.present();
    EXPECT_TRUE(spin_until([&] { return gtk_widget_get_mapped(window.widget()) != FALSE; }));
    EXPECT_EQ(shown(window).lines.size(), 18U);
}

// The panel's watcher comes and goes on the session bus (a bus of the test's own here).
TEST_F(ControlWindowTest, FollowsThePanelAsItComesAndGoes) {
    test::PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(connection, nullptr) << (error != nullptr ? error->message : "");
    auto log = AppLog::open(dir / "falandro.log");

    platform::DbusMenu menu(listen_only_menu(), [&](std::uint32_t tag) { chosen.push_back(tag); });
    auto tray = std::make_unique<platform::TrayOrWindow>(
        connection, menu, "Falandro", platform::RgbaImage{}, [] {}, log);
    // No panel: the window, with the tooltip as its status line, and the menu's changes in it.
    ASSERT_NE(tray->window(), nullptr);
    EXPECT_TRUE(tray->in_window());
    EXPECT_TRUE(tray->window()->visible());
    tray->set_tooltip("Falandro — tradução desligada (voz original)\nClique ou Ctrl+Alt+T para ligar");
    EXPECT_EQ(tray->window()->status(),
              "Falandro — tradução desligada (voz original)\nClique ou Ctrl+Alt+T para ligar");
    menu.set_checked(static_cast<std::uint32_t>(MenuItem::Translate), true);
    EXPECT_EQ(shown(*tray->window()).lines.at(0), "[x] Traduzir (Ctrl+Alt+T)");
    gtk_button_clicked(GTK_BUTTON(shown(*tray->window()).buttons.back()));
    EXPECT_EQ(chosen, std::vector<std::uint32_t>{static_cast<std::uint32_t>(MenuItem::Quit)});
    EXPECT_TRUE(tray->bring_forward());

    // A panel starts: the icon goes there and the window goes away.
    auto watcher = std::make_unique<test::StatusNotifierWatcher>(bus.address());
    ASSERT_TRUE(watcher->ok());
    ASSERT_TRUE(spin_until([&] { return tray->in_panel(); })) << test::read_text(dir / "falandro.log");
    EXPECT_EQ(tray->window(), nullptr);
    EXPECT_FALSE(tray->bring_forward());
    const auto item = watcher->wait_for_item(5s);
    ASSERT_TRUE(item);
    tray->set_tooltip("Falandro — tradução LIGADA ouvindo → pt-BR\nClique ou Ctrl+Alt+T para desligar");
    // The watcher asks this process, whose loop must run meanwhile.
    auto tooltip = std::async(std::launch::async, [&] { return watcher->tooltip(*item); });
    ASSERT_TRUE(spin_until([&] { return tooltip.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(tooltip.get(),
              "Falandro — tradução LIGADA ouvindo → pt-BR\nClique ou Ctrl+Alt+T para desligar");

    // The panel quits: the window is back, in the state the run is in now.
    watcher.reset();
    ASSERT_TRUE(spin_until([&] { return tray->window() != nullptr; }));
    EXPECT_FALSE(tray->in_panel());
    EXPECT_EQ(tray->window()->status(),
              "Falandro — tradução LIGADA ouvindo → pt-BR\nClique ou Ctrl+Alt+T para desligar");
    EXPECT_EQ(shown(*tray->window()).lines.at(0), "[x] Traduzir (Ctrl+Alt+T)");

    const std::string logged = test::read_text(dir / "falandro.log");
    EXPECT_NE(logged.find("o menu está na janela do Falandro"), std::string::npos) << logged;
    EXPECT_NE(logged.find("área de notificação apareceu: ícone na bandeja, janela do Falandro fechada"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("sem ícone na bandeja (a área de notificação saiu do barramento de sessão)"),
              std::string::npos)
        << logged;
    tray.reset();
    g_object_unref(connection);
}

}  // namespace
}  // namespace vesk::app
