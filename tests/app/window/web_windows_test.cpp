// The program's pages in real WebKitGTK windows, driven the way the run loop drives them. Needs a display
// (the test script starts Xvfb); skipped without one.
#include <gtk/gtk.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>

#include "app/captions/captions_controller.h"
#include "app/settings/settings_controller.h"
#include "app/ui/desktop_web_window.h"
#include "support/temp_dir.h"

namespace vesk::app {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Runs the default GLib main context by hand until done() holds. done() is tested before the
// clock, so a condition already met returns true whatever the limit. The GTK and page callbacks
// that the tests wait for get their turn in this loop, which is why no test can simply sleep for a
// result.
template <class Pred>
bool spin_until(Pred done, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        g_main_context_iteration(nullptr, FALSE);
        // The iteration above does not block, so without this 2 ms pause (the argument is in
        // microseconds) the wait would keep a core busy.
        g_usleep(2000);
    }
    return true;
}

class WebWindowsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // gtk_init_check reports failure where gtk_init would end the process. The skip leaves
        // SetUp at once, so log stays null, and the test body does not run.
        if (std::getenv("DISPLAY") == nullptr || !gtk_init_check(nullptr, nullptr)) {
            GTEST_SKIP() << "sem tela (DISPLAY): as janelas precisam de um servidor X";
        }
        log = AppLog::open(dir / "falandro.log");
    }

    // The desktop's windows, with the last one opened kept at hand so the test can run scripts in it.
    WebWindowFactory factory() {
        return [this](WebWindowSpec spec) {
            auto opened = desktop_web_window_factory()(std::move(spec));
            // A borrowed pointer: ownership goes back to the controller inside opened. Once a
            // controller has closed its window, last and ask() must not be used.
            last = opened ? opened->get() : nullptr;
            return opened;
        };
    }

    // Takes the oldest signal the controllers' post callback has queued, running the loop while
    // the queue is empty. It gives nullopt after the default 30 s.
    std::optional<PageSignal> next_signal() {
        if (!spin_until([&] { return !signals.empty(); })) {
            return std::nullopt;
        }
        PageSignal s = std::move(signals.front());
        signals.pop_front();
        return s;
    }

    // Evaluates an expression in the open page and returns its text.
    std::string ask(const std::string& expression) {
        // The answer comes back on the channel the page's own buttons use. Adding the value to a
        // string turns it into text, so a boolean arrives as "true".
        last->run_script("window.ipc.postMessage('teste:' + (" + expression + "));");
        auto s = next_signal();
        // Just one signal is taken. A message of the page's own that is ahead in the queue is
        // consumed and returned marked, so the caller's comparison fails and shows it.
        if (!s || s->kind != PageSignal::Kind::Message || !s->text.starts_with("teste:")) {
            return s ? "<outro sinal: " + s->text + ">" : "<nada>";
        }
        // Drops the six characters of "teste:".
        return s->text.substr(6);
    }

    std::string log_text() const { return vesk::test::read_text(dir / "falandro.log"); }

    // Declared before log so that it is destroyed after it, since the log file lies in this
    // directory.
    vesk::test::TempDir dir;
    AppLogPtr log;
    std::deque<PageSignal> signals;
    WebWindow* last = nullptr;
};

TEST_F(WebWindowsTest, SettingsPageSavesThroughTheLoopAndClosesItself) {
    vesk::test::write_text(dir / "config.toml",
                           "target_language = \"es-ES\"\ncaptions = true\nmic = \"usb\"\n");
    SettingsControllerDeps deps;
    deps.log = log;
    deps.config_path = dir / "config.toml";
    deps.open_window = factory();
    // Posting just queues. The test takes the signal out and hands it to on_signal itself, as a
    // run loop would, so it decides when the controller acts.
    deps.post = [this](PageSignal s) { signals.push_back(std::move(s)); };
    deps.list_devices = [] { return DeviceNames{{"Microfone USB"}, {"Fone", "CABLE-A Input (Falandro)"}}; };
    SettingsController settings(std::move(deps));
    settings.open();
    ASSERT_TRUE(settings.is_open()) << log_text();

    EXPECT_EQ(ask("document.title"), "Falandro — Configurações");
    EXPECT_EQ(ask("document.getElementById('target_language').value"), "es-ES");
    // The file says "usb"; the page has to select the listed device whose name contains it, and
    // saving then writes the full name.
    EXPECT_EQ(ask("document.getElementById('mic').value"), "Microfone USB");
    EXPECT_EQ(ask("document.querySelector('#headphones option').textContent"), "Padrão do sistema");
    // naturalWidth is 0 until an image has loaded and decoded, so this shows that the picture
    // really arrived.
    EXPECT_EQ(ask("document.querySelector('.brand img').naturalWidth > 0"), "true");

    last->run_script("document.getElementById('save').click();");
    auto save = next_signal();
    ASSERT_TRUE(save);
    ASSERT_EQ(save->kind, PageSignal::Kind::Message);
    EXPECT_EQ(settings.on_signal(*save), SettingsOutcome::Continue);
    auto saved = load_config(dir / "config.toml");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->target_language, "es-ES");
    EXPECT_TRUE(saved->captions);
    EXPECT_EQ(saved->mic, "Microfone USB");
    EXPECT_TRUE(vesk::test::read_text(dir / "config.toml").starts_with("# Configuração do Falandro."));
    EXPECT_EQ(ask("document.getElementById('status').textContent"),
              "Salvo. Vale depois de reiniciar o Falandro.");
    EXPECT_THAT(log_text(), HasSubstr("configuração salva pela tela"));

    last->run_script("document.getElementById('close').click();");
    auto close = next_signal();
    ASSERT_TRUE(close);
    settings.on_signal(*close);
    EXPECT_FALSE(settings.is_open());
}

TEST_F(WebWindowsTest, CaptionsWindowShowsPipelineTextAndClosesFromItsButton) {
    std::vector<bool> checks;
    CaptionsControllerDeps deps;
    deps.log = log;
    deps.open_window = factory();
    deps.post = [this](PageSignal s) { signals.push_back(std::move(s)); };
    deps.set_tray_checked = [&checks](bool on) { checks.push_back(on); };
    deps.labels = {"pt-BR → en-US", "en-US → pt-BR"};
    CaptionsController captions(std::move(deps));
    const auto now = std::chrono::steady_clock::now();
    // Sent before any window exists. The page must still show it, joined to the text that follows
    // the opening: "Olá " and "mundo" give "Olá mundo".
    captions.on_pipeline({pipeline::Direction::Inbound, pipeline::PipelineEvent::TranslatedText("Olá ")},
                         now);
    ASSERT_TRUE(captions.open(true)) << log_text();
    captions.on_pipeline({pipeline::Direction::Inbound, pipeline::PipelineEvent::TranslatedText("mundo")},
                         now);
    captions.on_pipeline({pipeline::Direction::Outbound, pipeline::PipelineEvent::VoicePlaying(true)}, now);

    EXPECT_EQ(ask("document.title"), "Falandro — Legendas");
    // Inbound text belongs to the "theirs" side, which takes the second of the two labels.
    EXPECT_EQ(ask("document.getElementById('theirs-label').textContent"), "en-US → pt-BR");
    EXPECT_EQ(ask("document.getElementById('theirs-translated').textContent"), "Olá mundo");
    EXPECT_EQ(ask("document.getElementById('mine-badge').textContent"), "▶ saindo para o outro lado");
    GtkWindow* window = nullptr;
    // The factory gives no GtkWindow, so the window is found by its title. The caller owns the
    // list but holds no references to the windows in it, so g_list_free is enough.
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it != nullptr; it = it->next) {
        auto* w = static_cast<GtkWindow*>(it->data);
        if (gtk_window_get_title(w) != nullptr &&
            std::string(gtk_window_get_title(w)) == "Falandro — Legendas") {
            window = w;
        }
    }
    g_list_free(all);
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(gtk_window_get_decorated(window));

    last->run_script("document.getElementById('close').click();");
    auto close = next_signal();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->text, R"({"cmd":"close"})");
    captions.on_signal(*close);
    EXPECT_FALSE(captions.is_open());
    // The tray mark follows the window: one call with true on opening and one with false on
    // closing.
    EXPECT_EQ(checks, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace vesk::app
