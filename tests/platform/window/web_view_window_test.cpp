/*
 * Opens real GTK windows on small pages and checks what WebViewWindow does with them. The
 * callbacks set in options() fill the fixture's vectors and counter, while the tests pump the
 * default GLib context until the expected state shows, since GTK events are dispatched only while
 * that loop runs. The tests cover message order and size, window shape and closing, and a blocked
 * navigation.
 */
#include "platform/web_view_window.h"

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;

// Runs the window system's loop until `done` holds or the time is up.
template <class Pred>
bool spin_until(Pred done, std::chrono::milliseconds limit = 30s) {
    // The predicate is tried before the clock, so a condition that already holds succeeds at once.
    // A predicate that is never true makes this a plain pump for the whole limit, as the 200ms and
    // 500ms calls use it.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        // FALSE keeps the iteration from blocking when no event is pending, so the deadline is
        // still checked.
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(2000);
    }
    return true;
}

// The last match wins, so each test uses its own title. The result is borrowed from GTK:
// g_list_free releases the list, not the windows.
GtkWindow* find_window(const std::string& title) {
    GList* all = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* it = all; it != nullptr; it = it->next) {
        auto* w = static_cast<GtkWindow*>(it->data);
        if (gtk_window_get_title(w) != nullptr && title == gtk_window_get_title(w)) {
            found = w;
        }
    }
    g_list_free(all);
    return found;
}

class WebViewWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // gtk_init_check returns false where gtk_init would end the process, so a missing display
        // skips the test.
        if (std::getenv("DISPLAY") == nullptr || !gtk_init_check(nullptr, nullptr)) {
            GTEST_SKIP() << "sem tela (DISPLAY): as janelas precisam de um servidor X";
        }
    }

    WebViewWindowOptions options(std::string title, std::string body_script) {
        WebViewWindowOptions o;
        o.title = std::move(title);
        o.width = 420;
        o.height = 240;
        o.html = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body><p>página</p><script>" +
                 body_script + "</script></body></html>";
        // The callbacks hold the fixture's address; the window is a local of the test body and
        // goes first.
        o.on_message = [this](std::string m) { messages.push_back(std::move(m)); };
        o.on_close_request = [this] { ++close_requests; };
        o.on_web_process_gone = [this](std::string why) { gone.push_back(std::move(why)); };
        return o;
    }

    // A lost web process also ends the wait, so true alone does not prove that n messages came.
    bool wait_messages(std::size_t n) {
        return spin_until([&] { return messages.size() >= n || !gone.empty(); });
    }

    std::vector<std::string> messages;
    std::vector<std::string> gone;
    int close_requests = 0;
};

TEST_F(WebViewWindowTest, ThePageTalksThroughIpcAndGetsScriptsInOrder) {
    auto o = options("Falandro — teste ipc", "window.ipc.postMessage(JSON.stringify({v: window.VALOR}));");
    o.init_script = "window.VALOR = 'olá, mundo';";
    auto window = WebViewWindow::open(std::move(o));
    ASSERT_TRUE(window) << window.error().text;
    // Sent before the page has loaded: they wait for it.
    (*window)->run_script("window.ipc.postMessage('primeiro');");
    (*window)->run_script("window.ipc.postMessage('segundo');");
    ASSERT_TRUE(wait_messages(3)) << "nenhuma mensagem da página";
    ASSERT_TRUE(gone.empty()) << gone.front();
    // The value shows that init_script ran before the page's own script: with VALOR undefined,
    // JSON.stringify would give {}.
    EXPECT_EQ(messages, (std::vector<std::string>{"{\"v\":\"olá, mundo\"}", "primeiro", "segundo"}));

    (*window)->run_script("window.ipc.postMessage(typeof window.ipc.postMessage + ' ' + 7 * 6);");
    ASSERT_TRUE(wait_messages(4));
    EXPECT_EQ(messages.back(), "function 42");

    // A message past the limit never reaches the program; the next one does.
    (*window)->run_script("window.ipc.postMessage('x'.repeat(" + std::to_string(kMaxPageMessageBytes + 1) +
                          ")); window.ipc.postMessage('x'.repeat(" + std::to_string(kMaxPageMessageBytes) +
                          ")); window.ipc.postMessage('depois');");
    // Four messages are already in and two of the three posted now count, hence six: index 4 is
    // exactly at the limit.
    ASSERT_TRUE(wait_messages(6));
    EXPECT_EQ(messages[4].size(), kMaxPageMessageBytes);
    EXPECT_EQ(messages[5], "depois");
}

TEST_F(WebViewWindowTest, ShapeIconPlaceAndCloseRequest) {
    std::vector<std::uint8_t> icon(64 * 64 * 4, 200);
    auto o = options("Falandro — teste forma", "window.ipc.postMessage('pronta');");
    o.decorated = false;
    o.keep_above = true;
    o.min_width = 360;
    o.min_height = 140;
    o.icon_rgba = icon;
    o.icon_size = 64;
    ScreenArea seen;
    o.place = [&seen](const ScreenArea& monitor) {
        seen = monitor;
        return WindowPosition{monitor.x + 10, monitor.y + monitor.height - 300};
    };
    auto window = WebViewWindow::open(std::move(o));
    ASSERT_TRUE(window) << window.error().text;
    ASSERT_TRUE(wait_messages(1));
    GtkWindow* w = find_window("Falandro — teste forma");
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(gtk_window_get_decorated(w));
    GdkPixbuf* shown_icon = gtk_window_get_icon(w);
    ASSERT_NE(shown_icon, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(shown_icon), 64);
    EXPECT_GT(seen.width, 0);
    EXPECT_GT(seen.height, 0);
    int x = 0;
    int y = 0;
    // The window manager places windows asynchronously, so the position is asked again each round.
    // On a monitor at 0,0 that is 1080 high, the target is 10,780.
    ASSERT_TRUE(spin_until(
        [&] {
            gtk_window_get_position(w, &x, &y);
            return x == seen.x + 10 && y == seen.y + seen.height - 300;
        },
        5s))
        << x << "," << y;

    gtk_window_close(w);
    ASSERT_TRUE(spin_until([&] { return close_requests == 1; }, 5s));
    EXPECT_NE(find_window("Falandro — teste forma"), nullptr);  // only the owner destroys it
    window->reset();
    // Pumps for a fixed time so that pending destruction is handled before the title is looked up
    // again.
    spin_until([] { return false; }, 200ms);
    EXPECT_EQ(find_window("Falandro — teste forma"), nullptr);
}

TEST_F(WebViewWindowTest, ThePageCannotNavigateAway) {
    auto o = options("Falandro — teste navegação",
                     "window.ipc.postMessage('carregou'); setTimeout(function () {"
                     " location.href = 'http://127.0.0.1:9/outra'; }, 0);");
    auto window = WebViewWindow::open(std::move(o));
    ASSERT_TRUE(window) << window.error().text;
    ASSERT_TRUE(wait_messages(1));
    // Gives the page's timer time to try the navigation; the next script then shows that the old
    // document is still there.
    spin_until([] { return false; }, 500ms);
    (*window)->run_script(
        "window.ipc.postMessage(location.href + ' ' + document.querySelector('p').textContent);");
    ASSERT_TRUE(wait_messages(2));
    EXPECT_EQ(messages, (std::vector<std::string>{"carregou", "about:blank página"}));
}

}  // namespace
}  // namespace vesk::platform
