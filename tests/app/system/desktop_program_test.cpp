// The translator on a desktop: an Xvfb display and session bus of each test's own (scripts/desktop-session),
// the private sound server (scripts/sound-server), a StatusNotifierWatcher of our own standing in for the
// panel, and key presses sent with XTest (xdotool).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <thread>

#include "common/env.h"
#include "support/desktop_session.h"
#include "support/poll.h"
#include "support/process.h"
#include "support/status_notifier_watcher.h"
#include "support/temp_dir.h"
#include "support/x11_key_grab.h"
#include "support/x11_windows.h"

namespace vesk::app {
namespace {

using namespace std::chrono_literals;
using test::StatusNotifierWatcher;

using Menu = StatusNotifierWatcher::MenuNode;

class DesktopProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!env::get("PULSE_SERVER")) {
            GTEST_SKIP() << "needs the private sound server (scripts/sound-server start; eval its env)";
        }
        if (!std::filesystem::exists("/usr/bin/Xvfb") || !std::filesystem::exists("/usr/bin/xdotool")) {
            GTEST_SKIP() << "needs Xvfb, dbus-daemon and xdotool (scripts/install-deps)";
        }
        session.emplace(std::filesystem::path(VESK_SOURCE_DIR) / "scripts" / "desktop-session");
        ASSERT_TRUE(session->ok());
        config = dir / "config.toml";
    }

    test::ProcessOptions options() const {
        test::ProcessOptions o;
        o.env = {{"APPDATA", (dir / "appdata").string()},
                 {"XDG_RUNTIME_DIR", dir.path().string()},
                 {"GEMINI_API_KEY", std::nullopt},
                 {"OPENAI_API_KEY", std::nullopt},
                 {"WAYLAND_DISPLAY", std::nullopt},
                 // The test display has no accessibility bus: GTK's bridge would only fail to reach it,
                 // and what it leaves behind is not the program's.
                 {"NO_AT_BRIDGE", "1"},
                 {"DISPLAY", session->display()},
                 {"DBUS_SESSION_BUS_ADDRESS", session->bus_address()}};
        o.cwd = dir.path();
        o.timeout = child_timeout;
        return o;
    }

    std::unique_ptr<test::ChildProcess> start(const std::string& settings) {
        test::write_text(config, "engine = \"echo\"\ncues = false\necho_guard = \"off\"\n" + settings);
        return std::make_unique<test::ChildProcess>(
            FALANDRO_EXE, std::vector<std::string>{"--config", config.string()}, options());
    }

    // Starts the run with a panel on the bus and waits until its icon is up.
    void start_with_tray(const std::string& settings) {
        watcher.emplace(session->bus_address());
        ASSERT_TRUE(watcher->ok());
        child = start(settings);
        item = watcher->wait_for_item(30s);
        ASSERT_TRUE(item) << log();
        ASSERT_TRUE(wait_for_log("ícone na bandeja pronto")) << log();
    }

    void click(const std::string& label) {
        const Menu menu = watcher->menu(*item);
        const Menu* entry = find_entry(menu, label);
        ASSERT_NE(entry, nullptr) << label;
        watcher->click(*item, entry->id);
    }

    void stop_with_sigterm() {
        child->signal(SIGTERM);
        const auto result = child->wait();
        EXPECT_EQ(result.exit_code, 0) << result.err;
    }

    void quit_from_the_menu() {
        click("Sair");
        const auto result = child->wait();
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_TRUE(log().ends_with("saindo\n")) << log();
    }

    std::string log() const { return test::read_text(dir / "falandro.log"); }

    std::size_t count(const std::string& text) const {
        const std::string all = log();
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
            ++n;
        }
        return n;
    }

    bool wait_until(const std::function<bool()>& done, std::chrono::seconds timeout = 30s) const {
        return test::eventually(done, timeout, 50ms);
    }

    bool wait_for_log(const std::string& text, std::size_t times = 1) const {
        return wait_until([&] { return count(text) >= times; });
    }

    void xdotool(const std::vector<std::string>& args) const {
        const auto r = test::run_process("/usr/bin/xdotool", args, options());
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }

    // The centre pixel's colour as R, G, B.
    static std::array<int, 3> centre(const StatusNotifierWatcher::Pixmap& p) {
        const std::size_t i = static_cast<std::size_t>((16 * p.width + 16) * 4);
        return {p.argb.at(i + 1), p.argb.at(i + 2), p.argb.at(i + 3)};
    }

    std::optional<test::DesktopSession> session;
    std::chrono::seconds child_timeout = 60s;
    test::TempDir dir;
    std::filesystem::path config;
    std::optional<StatusNotifierWatcher> watcher;
    std::unique_ptr<test::ChildProcess> child;
    std::optional<StatusNotifierWatcher::Item> item;
};

TEST_F(DesktopProgramTest, TrayShowsTheStateAndItsMenuDrivesTheRun) {
    ASSERT_NO_FATAL_FAILURE(start_with_tray(""));

    EXPECT_EQ(watcher->tooltip(*item),
              "Falandro — tradução desligada (voz original)\nClique ou Ctrl+Alt+T para ligar");
    auto icon = watcher->icon(*item);
    ASSERT_EQ(icon.width, 32);
    ASSERT_EQ(icon.height, 32);
    ASSERT_EQ(icon.argb.size(), 4096U);
    EXPECT_EQ(centre(icon), (std::array<int, 3>{128, 144, 160}));

    // Left click: translation on, the cyan image, the tooltip with the languages, item 1 checked.
    watcher->activate(*item);
    ASSERT_TRUE(wait_for_log("tradução LIGADA")) << log();
    ASSERT_TRUE(wait_until([&] { return watcher->tooltip(*item).starts_with("Falandro — tradução LIGADA"); }));
    EXPECT_EQ(watcher->tooltip(*item),
              "Falandro — tradução LIGADA pt-BR ⇄ en-US\nClique ou Ctrl+Alt+T para desligar");
    EXPECT_EQ(centre(watcher->icon(*item)), (std::array<int, 3>{0, 176, 208}));

    Menu menu = watcher->menu(*item);
    std::vector<std::string> top;
    for (const auto& e : menu.children) {
        top.push_back(e.type == "separator" ? "---" : e.label);
    }
    EXPECT_EQ(top, (std::vector<std::string>{
                       "Traduzir (Ctrl+Alt+T)", "Emudecer a saída (Ctrl+Alt+M)", "---", "Perfil",
                       "Como vou usar", "---", "Legendas ao vivo", "Testar a tradução (ouvir no fone, 10 s)",
                       "Gerar ata da última reunião", "Abrir configuração", "Abrir log", "---", "Sair"}));
    const Menu* translate = find_entry(menu, "Traduzir (Ctrl+Alt+T)");
    ASSERT_NE(translate, nullptr);
    EXPECT_EQ(translate->toggle_type, "checkmark");
    EXPECT_EQ(translate->toggle_state, 1);
    const Menu* profile = find_entry(menu, "Perfil");
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(profile->children_display, "submenu");
    ASSERT_EQ(profile->children.size(), 2U);
    EXPECT_EQ(profile->children[0].label, "Entrevista (qualidade máxima)");
    EXPECT_EQ(profile->children[0].toggle_state, 0);
    EXPECT_EQ(profile->children[1].label, "Dia a dia (econômico)");
    EXPECT_EQ(profile->children[1].toggle_state, 1);
    const Menu* mode = find_entry(menu, "Como vou usar");
    ASSERT_NE(mode, nullptr);
    ASSERT_EQ(mode->children.size(), 3U);
    EXPECT_EQ(mode->children[0].toggle_state, 1);
    EXPECT_EQ(mode->children[2].label, "Só ouvir (aula, palestra)");
    EXPECT_TRUE(find_entry(menu, "Testar a tradução (ouvir no fone, 10 s)")->enabled);

    // Item 1 toggles back; item 2 mutes and gets its check mark.
    watcher->click(*item, translate->id);
    ASSERT_TRUE(wait_for_log("tradução desligada")) << log();
    const Menu* mute = find_entry(menu, "Emudecer a saída (Ctrl+Alt+M)");
    ASSERT_NE(mute, nullptr);
    watcher->click(*item, mute->id);
    ASSERT_TRUE(wait_for_log("saída EMUDECIDA pelo atalho")) << log();
    ASSERT_TRUE(wait_until([&] {
        const Menu now = watcher->menu(*item);
        const Menu* m = find_entry(now, "Emudecer a saída (Ctrl+Alt+M)");
        return m != nullptr && m->toggle_state == 1;
    }));
    EXPECT_EQ(find_entry(watcher->menu(*item), "Traduzir (Ctrl+Alt+T)")->toggle_state, 0);

    quit_from_the_menu();
}

TEST_F(DesktopProgramTest, ListenOnlyGreysMuteAndTestAndAnUnparsableHotkeyShowsTheMenu) {
    ASSERT_NO_FATAL_FAILURE(start_with_tray("directions = \"listen\"\nhotkey = \"Ctrl++T\"\n"));
    EXPECT_NE(
        log().find("aviso: atalho inválido \"Ctrl++T\": Found empty token while parsing hotkey: Ctrl++T"),
        std::string::npos)
        << log();
    EXPECT_EQ(watcher->tooltip(*item),
              "Falandro — tradução desligada (voz original)\nClique ou o menu para ligar");
    const Menu menu = watcher->menu(*item);
    ASSERT_NE(find_entry(menu, "Traduzir (o menu)"), nullptr);
    EXPECT_FALSE(find_entry(menu, "Emudecer a saída (Ctrl+Alt+M)")->enabled);
    EXPECT_FALSE(find_entry(menu, "Testar a tradução (ouvir no fone, 10 s)")->enabled);
    EXPECT_EQ(find_entry(menu, "Só ouvir (aula, palestra)")->toggle_state, 1);

    // A click on the greyed item does nothing; the tray click still toggles.
    click("Emudecer a saída (Ctrl+Alt+M)");
    watcher->activate(*item);
    ASSERT_TRUE(wait_for_log("tradução LIGADA")) << log();
    EXPECT_EQ(log().find("saída EMUDECIDA"), std::string::npos);
    EXPECT_EQ(watcher->tooltip(*item),
              "Falandro — tradução LIGADA ouvindo → pt-BR\nClique ou o menu para desligar");
    stop_with_sigterm();
}

TEST_F(DesktopProgramTest, TrayItemsOpenTheSettingsAndCaptionsWindows) {
    test::X11Windows windows(session->display());
    ASSERT_TRUE(windows.ok());
    child_timeout = 300s;
    ASSERT_NO_FATAL_FAILURE(start_with_tray("captions = true\n"));
    const auto shown = [&](const std::string& title) { return windows.shown(title).size(); };
    // A page window takes a while to come up on a loaded machine (its web process starts first).
    const auto wait_shown = [&](const std::string& title, std::size_t n) {
        return wait_until([&] { return shown(title) == n; }, 90s);
    };
    const auto captions_checked = [&] {
        const Menu now = watcher->menu(*item);
        const Menu* m = find_entry(now, "Legendas ao vivo");
        return m != nullptr && m->toggle_state == 1;
    };

    // Open at start, with the item checked.
    ASSERT_TRUE(wait_shown("Falandro — Legendas", 1)) << log();
    EXPECT_TRUE(wait_until(captions_checked));

    // The page's own close button (top right) reaches the loop, which closes the window and the check. The
    // page may still be loading at the first click.
    ASSERT_TRUE(wait_for_log("aviso: as legendas aparecem quando você compartilha a tela")) << log();
    const auto captions_window = windows.shown("Falandro — Legendas").at(0);
    for (int attempt = 0; attempt < 10 && shown("Falandro — Legendas") == 1; ++attempt) {
        xdotool({"mousemove", "--window", std::to_string(captions_window), "638", "19", "click", "1"});
        wait_until([&] { return shown("Falandro — Legendas") == 0; }, 5s);
    }
    ASSERT_EQ(shown("Falandro — Legendas"), 0U) << log();
    EXPECT_TRUE(wait_until([&] { return !captions_checked(); }));

    // The item opens it again.
    click("Legendas ao vivo");
    ASSERT_TRUE(wait_shown("Falandro — Legendas", 1)) << log();
    EXPECT_TRUE(wait_until(captions_checked));

    // Settings: a second click brings the open window forward instead of opening another.
    click("Abrir configuração");
    ASSERT_TRUE(wait_shown("Falandro — Configurações", 1)) << log();
    click("Abrir configuração");
    click("Gerar ata da última reunião");
    ASSERT_TRUE(wait_for_log("gerando a ata da última reunião...")) << log();
    EXPECT_EQ(shown("Falandro — Configurações"), 1U);
    EXPECT_EQ(log().find("abrindo o config.toml"), std::string::npos) << log();

    // The window system's close request closes it; the item opens a new one.
    windows.ask_to_close(windows.shown("Falandro — Configurações").at(0));
    ASSERT_TRUE(wait_shown("Falandro — Configurações", 0)) << log();
    click("Abrir configuração");
    ASSERT_TRUE(wait_shown("Falandro — Configurações", 1)) << log();

    click("Sair");
    const auto result = child->wait();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(shown("Falandro — Configurações"), 0U);
    EXPECT_TRUE(log().ends_with("saindo\n")) << log();
}

// WebKit's JavaScript engine suspends its threads with a signal of its own and unblocks it in every thread
// that shows a page; were it SIGUSR1, "falandro toggle" could land in its handler instead of the run's.
TEST_F(DesktopProgramTest, ControlSignalsStillReachTheRunWhileAPageWindowIsOpen) {
    test::X11Windows windows(session->display());
    ASSERT_TRUE(windows.ok());
    child_timeout = 180s;
    child = start("captions = true\n");
    ASSERT_TRUE(wait_until([&] { return windows.shown("Falandro — Legendas").size() == 1; }, 90s)) << log();
    ASSERT_TRUE(wait_for_log("aviso: as legendas aparecem quando você compartilha a tela")) << log();
    for (const char* command : {"toggle", "toggle", "toggle", "mute"}) {
        const auto r = test::run_process(FALANDRO_EXE, {command, "--config", config.string()}, options());
        ASSERT_EQ(r.exit_code, 0) << command << ": " << r.err << log();
    }
    EXPECT_TRUE(wait_for_log("tradução LIGADA", 2)) << log();
    EXPECT_TRUE(wait_for_log("tradução desligada", 1)) << log();
    EXPECT_TRUE(wait_for_log("saída EMUDECIDA pelo atalho")) << log();
    stop_with_sigterm();
    EXPECT_TRUE(log().ends_with("saindo\n")) << log();
}

// The translation test from the tray: its result comes in a dialog that leaves the loop running, so the
// menu still answers while the dialog is up, and the dialog closes with its own close request.
TEST_F(DesktopProgramTest, TranslationTestResultComesInADialogThatDoesNotHoldTheRun) {
    test::X11Windows windows(session->display());
    ASSERT_TRUE(windows.ok());
    child_timeout = 180s;
    ASSERT_NO_FATAL_FAILURE(start_with_tray(""));
    ASSERT_TRUE(wait_for_log("[saída] motor pronto")) << log();
    const Menu menu = watcher->menu(*item);
    const Menu* test_item = find_entry(menu, "Testar a tradução (ouvir no fone, 10 s)");
    ASSERT_NE(test_item, nullptr);
    ASSERT_TRUE(test_item->enabled);
    watcher->click(*item, test_item->id);
    ASSERT_TRUE(wait_for_log("teste da tradução: fale depois do bipe, por 10 s")) << log();

    // Nobody speaks: the result still comes, after the whole listening time.
    const std::string caption = "Falandro — teste da tradução";
    ASSERT_TRUE(wait_until([&] { return windows.shown(caption).size() == 1; }, 60s)) << log();

    // The run goes on under the dialog: a click on the icon switches translation.
    const std::size_t switched = count("tradução LIGADA") + count("tradução desligada");
    watcher->activate(*item);
    EXPECT_TRUE(wait_until([&] { return count("tradução LIGADA") + count("tradução desligada") > switched; }))
        << log();

    windows.ask_to_close(windows.shown(caption).at(0));
    EXPECT_TRUE(wait_until([&] { return windows.shown(caption).empty(); }, 10s)) << log();
    quit_from_the_menu();
}

// Stock GNOME shows no icon: the menu is then a window whose items reach the run; closing it only hides it;
// starting the program again brings it forward; a panel that starts later takes the icon and the window
// goes; with the icon in a panel, starting again opens the settings.
TEST_F(DesktopProgramTest, WithoutAPanelTheMenuIsAWindowUntilOneStarts) {
    test::X11Windows windows(session->display());
    ASSERT_TRUE(windows.ok());
    child_timeout = 300s;
    const auto control_windows = [&] { return windows.shown("Falandro").size(); };
    child = start("");
    ASSERT_TRUE(wait_until([&] { return control_windows() == 1; })) << log();
    ASSERT_TRUE(wait_for_log("menu pronto na janela do Falandro")) << log();
    EXPECT_EQ(log().find("erro ao criar o ícone"), std::string::npos) << log();
    ASSERT_TRUE(wait_for_log("[saída] motor pronto")) << log();

    // The keyboard starts on the first item, "Traduzir".
    xdotool({"windowfocus", "--sync", std::to_string(windows.shown("Falandro").at(0))});
    xdotool({"key", "space"});
    ASSERT_TRUE(wait_for_log("tradução LIGADA")) << log();

    windows.ask_to_close(windows.shown("Falandro").at(0));
    ASSERT_TRUE(wait_until([&] { return control_windows() == 0; })) << log();
    const auto again = test::run_process(FALANDRO_EXE, {"--config", config.string()}, options());
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_NE(again.out.find("o Falandro já está rodando com esta configuração (processo " +
                             std::to_string(child->pid()) + "); a janela dele vem para a frente"),
              std::string::npos)
        << again.out << again.err;
    ASSERT_TRUE(wait_until([&] { return control_windows() == 1; })) << log();

    watcher.emplace(session->bus_address());
    ASSERT_TRUE(watcher->ok());
    item = watcher->wait_for_item(30s);
    ASSERT_TRUE(item) << log();
    ASSERT_TRUE(wait_until([&] { return control_windows() == 0; })) << log();
    EXPECT_EQ(watcher->tooltip(*item),
              "Falandro — tradução LIGADA pt-BR ⇄ en-US\nClique ou Ctrl+Alt+T para desligar");
    EXPECT_EQ(find_entry(watcher->menu(*item), "Traduzir (Ctrl+Alt+T)")->toggle_state, 1);

    const auto settings = test::run_process(FALANDRO_EXE, {"--config", config.string()}, options());
    EXPECT_EQ(settings.exit_code, 0) << settings.err;
    ASSERT_TRUE(wait_until([&] { return windows.shown("Falandro — Configurações").size() == 1; }, 90s))
        << log();
    quit_from_the_menu();
}

TEST_F(DesktopProgramTest, HotkeyTogglesOncePerPressHoweverLongItIsHeld) {
    child = start("");
    ASSERT_TRUE(wait_for_log("[saída] motor pronto")) << log();
    EXPECT_EQ(log().find("não deu para registrar"), std::string::npos) << log();

    // Held for a second: the server repeats the key many times meanwhile.
    xdotool({"keydown", "ctrl+alt+t"});
    std::this_thread::sleep_for(1200ms);
    xdotool({"keyup", "t"});
    xdotool({"keyup", "ctrl+alt"});
    ASSERT_TRUE(wait_for_log("tradução LIGADA")) << log();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count("tradução LIGADA"), 1U);
    EXPECT_EQ(count("tradução desligada"), 0U);

    // With Caps Lock and Num Lock on the combination still works.
    xdotool({"key", "Caps_Lock", "Num_Lock"});
    xdotool({"key", "ctrl+alt+t"});
    ASSERT_TRUE(wait_for_log("tradução desligada")) << log();
    xdotool({"key", "Caps_Lock", "Num_Lock"});

    xdotool({"key", "ctrl+alt+m"});
    ASSERT_TRUE(wait_for_log("saída EMUDECIDA pelo atalho")) << log();
    stop_with_sigterm();
}

TEST_F(DesktopProgramTest, ACombinationAnotherProgramHoldsIsLeftToTheMenu) {
    test::X11KeyGrab other(session->display(), 't');
    ASSERT_TRUE(other.ok());
    ASSERT_NO_FATAL_FAILURE(start_with_tray(""));
    EXPECT_NE(log().find("aviso: não deu para registrar o atalho Ctrl+Alt+T: Unable to register hotkey: "
                         "Ctrl+Alt+KeyT"),
              std::string::npos)
        << log();
    EXPECT_EQ(watcher->tooltip(*item),
              "Falandro — tradução desligada (voz original)\nClique ou o menu para ligar");
    const Menu menu = watcher->menu(*item);
    EXPECT_NE(find_entry(menu, "Traduzir (o menu)"), nullptr);
    EXPECT_NE(find_entry(menu, "Emudecer a saída (Ctrl+Alt+M)"), nullptr);
    stop_with_sigterm();
}

TEST_F(DesktopProgramTest, SameTextInBothSettingsRegistersOnlyTheTranslateHotkey) {
    ASSERT_NO_FATAL_FAILURE(start_with_tray("mute_hotkey = \"ctrl + alt + t\"\n"));
    EXPECT_NE(log().find("aviso: não deu para registrar o atalho de emudecer ctrl + alt + t: HotKey already "
                         "registered: Ctrl+Alt+KeyT"),
              std::string::npos)
        << log();
    EXPECT_NE(find_entry(watcher->menu(*item), "Emudecer a saída (o menu)"), nullptr);
    xdotool({"key", "ctrl+alt+t"});
    ASSERT_TRUE(wait_for_log("tradução LIGADA")) << log();
    EXPECT_EQ(log().find("saída EMUDECIDA"), std::string::npos);
    stop_with_sigterm();
}

}  // namespace
}  // namespace vesk::app
