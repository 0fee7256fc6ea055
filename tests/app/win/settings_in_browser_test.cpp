#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "app/settings/settings_controller.h"
#include "app/ui/desktop_web_window.h"
#include "common/mutex.h"
#include "platform/win/browser_page.h"
#include "support/page_client.h"
#include "support/temp_dir.h"

namespace vesk::app {
namespace {

using namespace std::chrono_literals;

// The run loop as the test's own thread: what the page server posts waits until the test runs it.
class TestLoop : public platform::MainLoop {
  public:
    bool post(Task task) override {
        const MutexLock lock(mutex_);
        tasks_.push_back(std::move(task));
        return true;
    }
    void run() override {}
    void quit() override {}

    // Runs what was posted until `done` holds, for up to 5 s.
    bool run_until(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (!done()) {
            std::deque<Task> ready;
            {
                const MutexLock lock(mutex_);
                ready.swap(tasks_);
            }
            for (Task& task : ready) {
                task();
            }
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

  private:
    Mutex mutex_;
    std::deque<Task> tasks_ VESK_GUARDED_BY(mutex_);
};

// The settings window of the Windows program, whole: the controller, its page served to the "browser" (this
// test, reading what the recorder was asked to open), and the requests and replies between them.
TEST(SettingsInTheBrowser, TheControllerTalksToThePageThroughTheServer) {
    vesk::test::TempDir dir;
    auto loop = std::make_shared<TestLoop>();
    std::vector<std::string> addresses;
    std::vector<PageSignal> posted;

    SettingsControllerDeps deps;
    deps.log = AppLog::open(dir.path() / "falandro.log");
    deps.config_path = dir.path() / "config.toml";
    deps.open_window = web_window_factory([&](platform::WebViewWindowOptions o) {
        return platform::win_backend::open_browser_page_with(
            std::move(o), loop, [&](const std::string& url) -> std::expected<void, std::string> {
                addresses.push_back(url);
                return {};
            });
    });
    deps.post = [&](PageSignal s) { posted.push_back(std::move(s)); };
    deps.services.signed_in = [] { return true; };
    deps.services.forget_session = []() -> std::expected<void, std::string> { return {}; };
    SettingsController controller(std::move(deps));

    controller.open();
    ASSERT_TRUE(controller.is_open());
    ASSERT_EQ(addresses.size(), 1u);
    const std::string& url = addresses[0];
    const std::size_t colon = url.rfind(':');
    const std::size_t slash = url.find('/', colon);
    const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1, slash - colon - 1)));
    const std::string host = "127.0.0.1:" + std::to_string(port);

    vesk::test::PageClient client(port);
    auto page = client.request("GET " + url.substr(slash) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<title>Falandro — Configurações</title>"), std::string::npos);
    EXPECT_NE(page->body.find("window.VESK = {"), std::string::npos);
    const std::string marker = "var secret = \"";
    const std::string secret = page->body.substr(page->body.find(marker) + marker.size(), 64);

    vesk::test::PageClient stream(port);
    stream.send("GET /events HTTP/1.1\r\nHost: " + host + "\r\nX-Falandro-Page: " + secret + "\r\n\r\n");
    ASSERT_TRUE(stream.read_until("\r\n\r\n"));
    // The reply sent while the page was still loading.
    auto first = stream.next_event();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["data"], R"("window.veskAccount(\"Conectado\");")");

    const auto send = [&](const std::string& body) {
        auto reply = client.request("POST /message HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                                    "\r\nX-Falandro-Page: " + secret + "\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body);
        return reply && reply->status == 204;
    };
    ASSERT_TRUE(send(R"({"cmd":"logout"})"));
    ASSERT_TRUE(loop->run_until([&] { return posted.size() == 1; }));
    controller.on_signal(posted[0]);
    for (const char* want : {R"("window.veskAccount(\"Não conectado\");")",
                             R"("window.veskStatus(true, \"Sessão encerrada neste computador.\");")"}) {
        auto event = stream.next_event();
        ASSERT_TRUE(event);
        EXPECT_EQ((*event)["data"], want);
    }

    // Saved without a restart, then opened once more: the same server, a fresh address, and the page
    // loaded there shows what was saved.
    ASSERT_TRUE(send(R"({"cmd":"save","restart":false,"config":{"target_language":"es-MX"}})"));
    ASSERT_TRUE(loop->run_until([&] { return posted.size() == 2; }));
    EXPECT_EQ(controller.on_signal(posted[1]), SettingsOutcome::Continue);
    auto saved = stream.next_event();
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["data"], R"("window.veskStatus(true, \"Salvo. Vale depois de reiniciar o Falandro.\");")");
    controller.open();
    ASSERT_EQ(addresses.size(), 2u);
    ASSERT_TRUE(addresses[1].starts_with("http://" + host + "/?t="));
    auto again = vesk::test::PageClient(port).request("GET " + addresses[1].substr(slash) + " HTTP/1.1\r\nHost: " +
                                                       host + "\r\n\r\n");
    ASSERT_TRUE(again);
    ASSERT_EQ(again->status, 200);
    EXPECT_NE(again->body.find(R"("target_language":"es-MX")"), std::string::npos);
    const std::string new_secret = again->body.substr(again->body.find(marker) + marker.size(), 64);
    // The first page was told it was taken over.
    auto told = stream.next_event();
    ASSERT_TRUE(told);
    EXPECT_EQ((*told)["event"], "replaced");
    vesk::test::PageClient new_stream(port);
    new_stream.send("GET /events HTTP/1.1\r\nHost: " + host + "\r\nX-Falandro-Page: " + new_secret + "\r\n\r\n");
    ASSERT_TRUE(new_stream.read_until("\r\n\r\n"));
    for (int i = 0; i < 4; ++i) {  // what the first page was told, again
        ASSERT_TRUE(new_stream.next_event());
    }

    // "Fechar": the window goes, and the page is told before the server stops.
    const auto close = "{\"cmd\":\"close\"}";
    auto closing = client.request("POST /message HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                                  "\r\nX-Falandro-Page: " + new_secret + "\r\nContent-Length: 15\r\n\r\n" + close);
    ASSERT_TRUE(closing);
    EXPECT_EQ(closing->status, 204);
    ASSERT_TRUE(loop->run_until([&] { return posted.size() == 3; }));
    controller.on_signal(posted[2]);
    EXPECT_FALSE(controller.is_open());
    auto last = new_stream.next_event();
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)["event"], "end");
}

}  // namespace
}  // namespace vesk::app
