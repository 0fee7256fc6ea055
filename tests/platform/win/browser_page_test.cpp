/*
 * Plays the browser's part against the settings page and its local HTTP server, while the window's
 * handlers run on a loop in a second thread. The recorded address gives the port and token, the
 * token fetches the page, and the page holds the secret that the event stream and posted messages
 * must carry. Scripts travel to the page as events, and messages come back through on_message.
 * What both threads touch is behind mutex_ or atomic.
 */
#include "platform/win/browser_page.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "platform/headless/blocking_loop.h"
#include "support/page_client.h"

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;

// The settings window of the Windows program as its owner sees it, with the browser replaced by a recorder
// of the addresses it was asked to open.
class BrowserPageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        loop_thread_ = std::thread([this] {
            // Stored before the loop runs its first task, so a message handled on the loop finds
            // it set.
            loop_thread_id_ = std::this_thread::get_id();
            loop_->run();
        });
    }

    void TearDown() override {
        // The window goes first, while its loop still runs and the fixture its handlers point to
        // still exists. The join must follow the quit, because destroying a thread that was not
        // joined ends the program.
        window_.reset();
        loop_->post([this] { loop_->quit(); });
        loop_thread_.join();
    }

    WebViewWindowOptions options() {
        WebViewWindowOptions o;
        o.title = "Falandro — Configurações";
        o.html = "<html><head></head><body><script>window.own = 1;</script></body></html>";
        o.init_script = "window.VESK = {};";
        o.on_message = [this](std::string text) {
            const MutexLock lock(mutex_);
            messages_.push_back(std::move(text));
            // Once false it stays false, so a single message on another thread fails the test even
            // if later ones arrive correctly.
            on_loop_thread_ = on_loop_thread_ && std::this_thread::get_id() == loop_thread_id_;
        };
        o.on_close_request = [this] { ++close_requests_; };
        return o;
    }

    BrowserPage::Opener recorder(bool works = true) {
        return [this, works](const std::string& url) -> std::expected<void, std::string> {
            const MutexLock lock(mutex_);
            // Recorded before the result is chosen, so a failed opening is listed too.
            opened_.push_back(url);
            if (!works) {
                return std::unexpected(std::string("nenhum navegador"));
            }
            return {};
        };
    }

    std::vector<std::string> opened() {
        const MutexLock lock(mutex_);
        return opened_;
    }

    std::vector<std::string> messages() {
        const MutexLock lock(mutex_);
        return messages_;
    }

    std::shared_ptr<BlockingLoop> loop_ = std::make_shared<BlockingLoop>();
    std::thread loop_thread_;
    std::thread::id loop_thread_id_;
    std::unique_ptr<WebViewWindow> window_;
    Mutex mutex_;
    std::vector<std::string> opened_ VESK_GUARDED_BY(mutex_);
    std::vector<std::string> messages_ VESK_GUARDED_BY(mutex_);
    std::atomic<bool> on_loop_thread_{true};
    std::atomic<int> close_requests_{0};
};

// "http://127.0.0.1:<port>/?t=<token>" split into the port and the target.
std::pair<std::uint16_t, std::string> split(const std::string& url) {
    const std::string prefix = "http://127.0.0.1:";
    const std::size_t slash = url.find('/', prefix.size());
    return {static_cast<std::uint16_t>(std::stoi(url.substr(prefix.size(), slash - prefix.size()))),
            url.substr(slash)};
}

TEST_F(BrowserPageTest, OpensThePageInTheBrowserAndCarriesItsMessages) {
    PageServerOptions timings;
    timings.return_grace = 200ms;
    auto made = win_backend::open_browser_page_with(options(), loop_, recorder(), timings);
    ASSERT_TRUE(made) << made.error().text;
    window_ = std::move(*made);
    EXPECT_FALSE(window_->above_refused());
    window_->start_drag();
    // No page is connected yet, so the script has to be kept until the event stream opens; it is
    // the first event read below.
    window_->run_script("window.veskStatus(true, \"ok\");");

    ASSERT_EQ(opened().size(), 1u);
    const auto [port, target] = split(opened()[0]);
    ASSERT_TRUE(target.starts_with("/?t="));
    const std::string host = "127.0.0.1:" + std::to_string(port);
    test::PageClient client(port);
    auto page = client.request("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200);
    const std::string marker = "var secret = \"";
    const std::size_t at = page->body.find(marker);
    // Without this stop, adding the marker's length to npos would wrap round and cut the secret
    // from the wrong place.
    ASSERT_NE(at, std::string::npos);
    const std::string secret = page->body.substr(at + marker.size(), 64);

    test::PageClient stream(port);
    stream.send("GET /events HTTP/1.1\r\nHost: " + host + "\r\nX-Falandro-Page: " + secret + "\r\n\r\n");
    // Reads past the response headers first, so that next_event starts at the events.
    ASSERT_TRUE(stream.read_until("\r\n\r\n"));
    auto event = stream.next_event();
    ASSERT_TRUE(event);
    // The script arrives as a JSON string, hence the outer quotes and the escaped inner ones.
    EXPECT_EQ((*event)["data"], R"("window.veskStatus(true, \"ok\");")");

    const std::string body = R"({"cmd":"close"})";
    auto posted = client.request("POST /message HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                                 "\r\nX-Falandro-Page: " + secret + "\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 204);
    // The reply to the POST does not prove that the handler has run on the loop, so this polls for
    // about 5 s at most and stops at the first message.
    for (int i = 0; i < 500 && messages().empty(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(messages(), std::vector<std::string>{body});
    EXPECT_TRUE(on_loop_thread_);

    // Shown again: a fresh address on the same server.
    window_->present();
    ASSERT_EQ(opened().size(), 2u);
    EXPECT_EQ(split(opened()[1]).first, port);
    // With the port equal, the difference must lie in the target, which carries the token.
    EXPECT_NE(opened()[1], opened()[0]);

    // The tab closed: the window is asked to close.
    stream.close();
    for (int i = 0; i < 500 && close_requests_ == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(close_requests_, 1);

    window_.reset();
    test::PageClient late(port);
    // Either outcome passes: the connection is refused, or it is made but gets no response.
    EXPECT_FALSE(late.connected() && late.request("GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
}

TEST_F(BrowserPageTest, ABrowserThatDoesNotOpenIsTheWebViewsFailure) {
    // This local result hides the fixture's opened(). window_ stays empty, which the reset in
    // TearDown accepts.
    auto opened = win_backend::open_browser_page_with(options(), loop_, recorder(false));
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().web_view);
    // The opener's own text must survive after the prefix, so the user sees the cause.
    EXPECT_EQ(opened.error().text, "o navegador não abriu a página: nenhum navegador");
}

TEST(WebViewWindowOnWindows, HasNoEmbeddedWebViewYet) {
    auto opened = WebViewWindow::open(WebViewWindowOptions{});
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().web_view);
}

}  // namespace
}  // namespace vesk::platform
