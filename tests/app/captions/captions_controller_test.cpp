/*
 * Checks how the captions controller reacts to openings, pipeline events, window messages and
 * failures, with recording fakes in place of real windows. A fixture builds the controller on
 * either a page window or a native one and collects what it posts, logs and reports to the tray.
 * Signals from a fake window stop in a list until the test hands them to on_signal, so a test
 * decides when they arrive and can deliver one late. Pipeline events go straight to the
 * controller, which keeps the caption state whether or not a window is open. Expected scripts,
 * shown states and tray changes are therefore counted across a whole open and close sequence.
 */
#include "app/captions/captions_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "app/ui/captions_window_fake.h"
#include "app/ui/web_window_fake.h"
#include "support/temp_dir.h"
#include "audio/platform_words.h"

namespace vesk::app {
namespace {

using namespace std::chrono_literals;
using pipeline::Direction;
using pipeline::PipelineEvent;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A fixed instant, so event times are the same in each run and later events can be written as t0 +
// 1s.
const auto t0 = std::chrono::steady_clock::time_point{} + 100s;

class CaptionsControllerTest : public ::testing::Test {
  protected:
    // Native hands the controller an opener for a window drawn by the desktop; Page leaves that
    // opener unset, and the controller then uses the web window.
    enum class Desktop { Page, Native };

    // The fakes keep a link to the records, so a test may set a failure before or after calling
    // this and it counts at the next opening. The returned reference points into the optional and
    // lasts until the fixture ends or make() is called again.
    CaptionsController& make(Desktop desktop = Desktop::Page) {
        CaptionsControllerDeps deps;
        deps.log = AppLog::open(dir / "falandro.log");
        deps.open_window = test::fake_factory(windows);
        if (desktop == Desktop::Native) {
            deps.open_native_window = test::native_opener(natives);
        }
        // Posting only queues the signal. Nothing reaches the controller until the test calls
        // on_signal, which is what lets a test replay a signal after its window has gone.
        deps.post = [this](PageSignal s) { posted.push_back(std::move(s)); };
        deps.set_tray_checked = [this](bool on) { tray_checks.push_back(on); };
        deps.labels = {"pt-BR → en-US", "en-US → pt-BR"};
        controller.emplace(std::move(deps));
        return *controller;
    }

    std::vector<std::string> log_lines() const {
        return vesk::test::log_lines(dir / "falandro.log");
    }

    vesk::test::TempDir dir;
    // Counts the lines by a fragment of the notice, so it works whatever reason follows in
    // brackets.
    int share_lines() const {
        const auto lines = log_lines();
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("compartilha a tela") != std::string::npos;
        }));
    }

    test::WebWindowRecord windows;
    test::CaptionsWindowRecord natives;
    std::vector<PageSignal> posted;
    std::vector<bool> tray_checks;
    // Declared last so that it is destroyed first: its callbacks write to the records and vectors
    // above, which must still exist then.
    std::optional<CaptionsController> controller;
};

TEST_F(CaptionsControllerTest, OpensAsABorderlessWindowAboveTheOthers) {
    auto& c = make();
    ASSERT_TRUE(c.open(false));
    ASSERT_EQ(windows.specs.size(), 1U);
    const WebWindowSpec& spec = windows.specs[0];
    EXPECT_EQ(spec.title, "Falandro — Legendas");
    EXPECT_FALSE(spec.decorated);
    EXPECT_TRUE(spec.keep_above);
    EXPECT_EQ(spec.width, 660);
    EXPECT_EQ(spec.height, 200);
    EXPECT_EQ(spec.min_width, 360);
    EXPECT_EQ(spec.min_height, 140);
    ASSERT_TRUE(spec.place);
    // The window is 200 high and starts at 768 - 272 = 496, so it ends at 696 and leaves 72 free
    // at the bottom of the screen.
    EXPECT_EQ(spec.place({0, 0, 1366, 768}).y, 768 - 272);
    // The first label goes to "mine" and the second to "theirs". Swapping the pair in make() would
    // swap the captions' headings.
    EXPECT_EQ(spec.init_script,
              "window.CAPTIONS_LABELS = {\"mine\":\"pt-BR → en-US\",\"theirs\":\"en-US → pt-BR\"};");
    // No update script is sent by an opening with false; the page starts from its labels alone.
    EXPECT_THAT(windows.scripts, IsEmpty());
    EXPECT_THAT(tray_checks, ElementsAre(true));
    // The window's own route: the message lands in posted, and the drag happens only once
    // on_signal has handled it.
    spec.post({PageSignal::Kind::Message, R"({"cmd":"drag"})", 0});
    ASSERT_EQ(posted.size(), 1U);
    c.on_signal(posted[0]);
    EXPECT_EQ(windows.drags, 1);
    // The screen-share limit is said once, not at every opening; Windows keeps the window out of a share.
    c.close();
    c.open(false);
    const auto lines = log_lines();
#if defined(_WIN32)
    constexpr int kShareNotes = 0;
#else
    constexpr int kShareNotes = 1;
#endif
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& l) { return l.find("compartilha a tela") != std::string::npos; }),
        kShareNotes);
}

TEST_F(CaptionsControllerTest, StateFollowsThePipelinesWhileClosedAndShowsOnReopening) {
    auto& c = make();
    c.open(false);
    c.on_pipeline({Direction::Outbound, PipelineEvent::SourceText("bom dia")}, t0);
    c.on_pipeline({Direction::Outbound, PipelineEvent::SpeechStarted{}}, t0);
    // Two events but one script: the source text changes what is shown, while the start of speech
    // does not. The script carries the whole state, not just the change.
    ASSERT_EQ(windows.scripts.size(), 1U);
    EXPECT_EQ(windows.scripts[0], c.state().update_script());

    c.on_message(R"({"cmd":"close"})");  // the page's close button
    EXPECT_FALSE(c.is_open());
    EXPECT_THAT(tray_checks, ElementsAre(true, false));
    c.on_pipeline({Direction::Inbound, PipelineEvent::TranslatedText("good morning")}, t0 + 1s);
    c.on_pipeline({Direction::Inbound, PipelineEvent::VoicePlaying(true)}, t0 + 1s);
    // Still one script. With no window open, the two inbound events change the state and send
    // nothing.
    EXPECT_EQ(windows.scripts.size(), 1U);

    c.toggle();  // the tray item again
    ASSERT_TRUE(c.is_open());
    // Reopening through the tray sends one script with everything held: "bom dia" from before the
    // close, "good morning" from while it was closed, and the inbound voice as "theirs" playing.
    ASSERT_EQ(windows.scripts.size(), 2U);
    EXPECT_NE(windows.scripts[1].find("good morning"), std::string::npos);
    EXPECT_NE(windows.scripts[1].find("bom dia"), std::string::npos);
    EXPECT_NE(windows.scripts[1].find("\"theirs\":true"), std::string::npos);

    c.toggle();
    EXPECT_FALSE(c.is_open());
    EXPECT_THAT(tray_checks, ElementsAre(true, false, true, false));
}

// Three messages must do nothing: a drag with no window open, an unknown command, and text that is
// not JSON. Only the drag sent while open counts, hence one.
TEST_F(CaptionsControllerTest, DragMovesOnlyAnOpenWindowAndOtherMessagesAreIgnored) {
    auto& c = make();
    c.on_message(R"({"cmd":"drag"})");
    EXPECT_EQ(windows.drags, 0);
    c.open(false);
    c.on_message(R"({"cmd":"drag"})");
    c.on_message(R"({"cmd":"maximize"})");
    c.on_message("drag");
    EXPECT_EQ(windows.drags, 1);
    EXPECT_TRUE(c.is_open());
}

TEST_F(CaptionsControllerTest, TheWindowSystemsCloseAndAGonePageUncheckTheItem) {
    auto& c = make();
    c.open(false);
    // Both windows in this test pass 0 as the last value, yet the controller tells their signals
    // apart, so the mark that identifies a window does not come from the poster.
    windows.specs[0].post({PageSignal::Kind::CloseRequest, "", 0});
    c.on_signal(posted.at(0));
    EXPECT_FALSE(c.is_open());
    EXPECT_THAT(tray_checks, ElementsAre(true, false));

    c.open(true);
    c.on_signal(posted.at(0));  // stale: from the window closed before
    EXPECT_TRUE(c.is_open());
    // A page that dies while open is treated as a close: the item is unchecked and the reason is
    // logged with the same wording as a window that could not open.
    windows.specs[1].post({PageSignal::Kind::PageFailed, "o processo da página parou", 0});
    c.on_signal(posted.at(1));
    EXPECT_FALSE(c.is_open());
    EXPECT_THAT(tray_checks, ElementsAre(true, false, true, false));
    EXPECT_EQ(log_lines().back(),
              std::string("aviso: não deu para abrir as legendas (") + audio::platform_words::kWebView +
                  "): o processo da página parou");
}

TEST_F(CaptionsControllerTest, AWindowThatCannotOpenUnchecksTheTrayItem) {
    windows.fail = WebWindowError{WebWindowError::Stage::WebView, "falta o WebKitWebProcess"};
    auto& c = make();
    EXPECT_FALSE(c.open(true));
    EXPECT_FALSE(c.is_open());
    // A single false with no true before it: the item must be unchecked even though the controller
    // never reported the window as open.
    EXPECT_THAT(tray_checks, ElementsAre(false));
    EXPECT_EQ(log_lines().back(),
              std::string("aviso: não deu para abrir as legendas (") + audio::platform_words::kWebView +
                  "): falta o WebKitWebProcess");
    // The state goes on following the pipelines after a failed opening, so a later successful one
    // has something to show.
    c.on_pipeline({Direction::Outbound, PipelineEvent::SourceText("segue")}, t0);
    EXPECT_EQ(c.state().texts(CaptionSide::Mine).source, "segue");

    // The stage picks the wording. A WebView failure gets the sentence naming the web view; a
    // Window failure is logged as its bare text after "aviso: ".
    windows.fail = WebWindowError{WebWindowError::Stage::Window, "sem tela"};
    EXPECT_FALSE(c.open(true));
    EXPECT_EQ(log_lines().back(), "aviso: sem tela");
}

TEST_F(CaptionsControllerTest, WhereTheDesktopDrawsTheCaptionsItsWindowShowsTheStateInsteadOfThePage) {
    auto& c = make(Desktop::Native);
    // Sent before the window exists. It must not appear at the opening below, but it must be part
    // of the first update after it.
    c.on_pipeline({Direction::Inbound, PipelineEvent::TranslatedText("bom dia")}, t0);
    ASSERT_TRUE(c.open(false));
    EXPECT_THAT(windows.specs, IsEmpty());
    ASSERT_EQ(natives.options.size(), 1U);
    const platform::CaptionsWindowOptions o = natives.options[0];  // a copy: the list grows below
    EXPECT_EQ(o.title, "Falandro — Legendas");
    EXPECT_EQ(o.mine_label, "pt-BR → en-US");
    EXPECT_EQ(o.theirs_label, "en-US → pt-BR");
    EXPECT_EQ(o.width, 660);
    EXPECT_EQ(o.height, 200);
    ASSERT_TRUE(o.place);
    // Centred across the screen: (1366 - 660) / 2 = 353. The height follows the same rule as the
    // page window.
    EXPECT_EQ(o.place({0, 0, 1366, 768}).x, 353);
    EXPECT_EQ(o.place({0, 0, 1366, 768}).y, 768 - 272);
    EXPECT_THAT(natives.shown, IsEmpty());  // opened at start: the window begins empty, like the page
    EXPECT_THAT(tray_checks, ElementsAre(true));

    c.on_pipeline({Direction::Outbound, PipelineEvent::SourceText("good ")}, t0);
    c.on_pipeline({Direction::Outbound, PipelineEvent::SpeechStarted{}}, t0);
    c.on_pipeline({Direction::Outbound, PipelineEvent::VoicePlaying(true)}, t0);
    // Three events give two updates, because the start of speech changes nothing shown. The first
    // already holds the earlier "bom dia", as each update is the full state.
    ASSERT_EQ(natives.shown.size(), 2U);
    EXPECT_EQ(natives.shown[0].mine.source, "good ");
    EXPECT_EQ(natives.shown[0].theirs.translated, "bom dia");
    EXPECT_FALSE(natives.shown[0].mine.playing);
    EXPECT_TRUE(natives.shown[1].mine.playing);
    EXPECT_FALSE(natives.shown[1].theirs.playing);

    EXPECT_TRUE(c.open(true));  // asked again while open: brought forward, not a second window
    EXPECT_EQ(natives.presented, 1);
    EXPECT_EQ(natives.options.size(), 1U);

    o.on_message(R"({"cmd":"drag"})");
    ASSERT_EQ(posted.size(), 1U);
    c.on_signal(posted[0]);
    EXPECT_EQ(natives.drags, 1);
    o.on_message(R"({"cmd":"close"})");  // its own button
    c.on_signal(posted.at(1));
    EXPECT_FALSE(c.is_open());
    EXPECT_EQ(natives.destroyed, 1);
    EXPECT_THAT(tray_checks, ElementsAre(true, false));

    c.on_pipeline({Direction::Inbound, PipelineEvent::SourceText("good morning")}, t0 + 1s);
    c.toggle();  // the tray item: the texts said meanwhile show at once
    ASSERT_EQ(natives.shown.size(), 3U);
    EXPECT_EQ(natives.shown[2].theirs.source, "good morning");
    EXPECT_EQ(natives.shown[2].mine.source, "good ");

    // The first window's signals are stale for the second; its own close request closes it.
    o.on_message(R"({"cmd":"close"})");
    o.on_close_request();
    // Entries 0 and 1 are the drag and the close handled above. From 2 on come the first window's
    // late close and close request, which must leave the second window open.
    for (std::size_t i = 2; i < posted.size(); ++i) {
        c.on_signal(posted[i]);
    }
    EXPECT_TRUE(c.is_open());
    const std::size_t before = posted.size();
    natives.options[1].on_close_request();
    ASSERT_EQ(posted.size(), before + 1);
    EXPECT_EQ(posted.back().kind, PageSignal::Kind::CloseRequest);
    c.on_signal(posted.back());
    EXPECT_FALSE(c.is_open());
    EXPECT_THAT(tray_checks, ElementsAre(true, false, true, false));
    EXPECT_THAT(windows.specs, IsEmpty());
}

TEST_F(CaptionsControllerTest, TheNativeWindowsShareRefusalIsLoggedOnceAndAKeptOutWindowSaysNothing) {
    auto& c = make(Desktop::Native);
    c.open(false);
    c.close();
    EXPECT_EQ(share_lines(), 0);  // kept out of capture: nothing to say, on any system

    // Set after one opening that was kept out of capture, which shows that a silent opening does
    // not use up the single notice. The two refused openings that follow then give one line
    // between them.
    natives.capture_refusal = "Chamada não implementada";
    c.open(false);
    c.close();
    c.open(true);
    EXPECT_EQ(share_lines(), 1);
    EXPECT_THAT(log_lines(),
                ::testing::Contains("aviso: as legendas aparecem quando você compartilha a tela (não deu para "
                                    "escondê-las da captura: Chamada não implementada)"));
}

// A native failure is final for that opening: its text is logged as it stands and no web window is
// tried, which the empty specs prove.
TEST_F(CaptionsControllerTest, ANativeWindowThatCannotOpenUnchecksTheItemWithoutTryingThePage) {
    natives.fail = "o Windows não criou a janela das legendas: sem memória";
    auto& c = make(Desktop::Native);
    EXPECT_FALSE(c.open(true));
    EXPECT_FALSE(c.is_open());
    EXPECT_THAT(tray_checks, ElementsAre(false));
    EXPECT_THAT(windows.specs, IsEmpty());
    EXPECT_EQ(log_lines().back(), "aviso: o Windows não criou a janela das legendas: sem memória");
}

}  // namespace
}  // namespace vesk::app
