#include "platform/page/page_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "platform/headless/blocking_loop.h"
#include "platform/page/browser_page.h"
#include "platform/page/page_bridge.h"
#include "support/page_client.h"

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;
using test::PageClient;
using test::PageReply;

// Has a head and exactly one script of its own, which together with the bridge and the initial
// script makes the three scripts counted below.
constexpr const char* kHtml =
    "<!doctype html><html lang=\"pt-BR\"><head><title>t</title></head><body><p>oi</p>"
    "<script>window.pageOwn = 1;</script></body></html>";

// The server with its loop running on a thread of its own, recording what reaches the handlers and on which
// thread.
class PageServerTest : public ::testing::Test {
  protected:
    // Must run before any helper that uses server_. The page and initial script are set here
    // whatever the caller passed; other options are kept, apart from a return_grace left at its
    // default.
    void start(PageServerOptions o = {}) {
        loop_thread_ = std::thread([this] {
            // Stored before run(), so a callback made by the loop finds it already set.
            loop_thread_id_ = std::this_thread::get_id();
            loop_->run();
        });
        o.html = kHtml;
        // The value holds a closing script tag on purpose: copied unescaped into the page, it
        // would end the script element in the middle of the string.
        o.init_script = "window.VESK = {\"config\":{\"a\":\"</script><b>\"}};";
        // A grace still equal to the default counts as not chosen by the test and is cut to 300ms.
        // The sleeps in the tests about a page going away are measured against that number.
        if (o.return_grace == PageServerOptions{}.return_grace) {
            o.return_grace = 300ms;
        }
        o.on_message = [this](std::string text) {
            const MutexLock lock(mutex_);
            messages_.push_back(std::move(text));
            // Once false this stays false, so a single callback on the wrong thread is still
            // visible when the test ends.
            on_loop_thread_ = on_loop_thread_ && std::this_thread::get_id() == loop_thread_id_;
        };
        o.on_page_gone = [this] {
            on_loop_thread_ = on_loop_thread_ && std::this_thread::get_id() == loop_thread_id_;
            ++gone_;
        };
        auto started = PageServer::start(std::move(o), loop_);
        ASSERT_TRUE(started) << started.error();
        server_ = std::move(*started);
    }

    // The order matters: the server goes while the loop still runs, then the loop is told to quit
    // from its own thread, then the thread is joined. The callbacks and the thread use this
    // fixture, so both must be finished before its members are destroyed, and destroying a thread
    // that is still joinable would terminate the program.
    void TearDown() override {
        server_.reset();
        loop_->post([this] { loop_->quit(); });
        if (loop_thread_.joinable()) {
            loop_thread_.join();
        }
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }

    // The target of an address the server handed out ("/?t=...").
    std::string fresh_target() {
        // The origin ends without a slash, so cutting off its length leaves a target that begins
        // with "/".
        const std::string address = server_->new_address();
        return address.substr(server_->origin().size());
    }

    // Each header line in extra must bring its own line end; the last one added here is the blank
    // line that closes the headers.
    std::string get(const std::string& target, const std::string& extra = "") {
        return "GET " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + extra + "\r\n";
    }

    std::string post(const std::string& secret, const std::string& body, const std::string& extra = "") {
        // The length is counted in bytes, as HTTP requires: "ção" is three letters but five bytes
        // in UTF-8.
        return "POST /message HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " + server_->origin() +
               "\r\nX-Falandro-Page: " + secret + "\r\nContent-Type: text/plain\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
    }

    std::optional<PageReply> once(const std::string& raw) {
        PageClient client(server_->port());
        return client.request(raw);
    }

    // Loads the page at a fresh address; its secret, or empty.
    std::string load_page(PageReply* reply_out = nullptr) {
        // Every successful call makes the new page the current one, and the secret of the page
        // loaded before it is refused from then on.
        auto reply = once(get(fresh_target()));
        if (!reply || reply->status != 200) {
            return {};
        }
        if (reply_out != nullptr) {
            *reply_out = *reply;
        }
        return secret_of(reply->body);
    }

    static std::string secret_of(const std::string& html) {
        std::smatch m;
        // The raw string needs its own delimiter because the pattern contains a parenthesis
        // followed by a quote, which would end a plain one.
        static const std::regex secret(R"re(var secret = "([0-9a-f]+)")re");
        return std::regex_search(html, m, secret) ? m[1].str() : std::string();
    }

    // Passing 0 as last asks for every script from the first; another value asks for those after
    // that id. Gives null when the server refuses.
    std::unique_ptr<PageClient> open_stream(const std::string& secret, std::uint64_t last = 0) {
        auto client = std::make_unique<PageClient>(server_->port());
        client->send(get("/events", "X-Falandro-Page: " + secret + "\r\nX-Falandro-Last: " + std::to_string(last) +
                                        "\r\n"));
        // Reads only as far as the blank line after the headers, since the stream's body has no
        // end to wait for. The events that follow are left to next_event().
        auto head = client->read_until("\r\n\r\n");
        if (!head || head->find(" 200 ") == std::string::npos) {
            return nullptr;
        }
        return client;
    }

    std::vector<std::string> messages() {
        // Hands back a copy made under the lock, so the caller can compare it while the loop
        // thread goes on adding.
        const MutexLock lock(mutex_);
        return messages_;
    }

    bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        // The condition is tested before the clock, so one that already holds returns at once
        // without sleeping.
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    std::shared_ptr<BlockingLoop> loop_ = std::make_shared<BlockingLoop>();
    std::thread loop_thread_;
    std::thread::id loop_thread_id_;
    std::unique_ptr<PageServer> server_;
    Mutex mutex_;
    std::vector<std::string> messages_ VESK_GUARDED_BY(mutex_);
    // Starts true and would stay so if no callback ever came, so it says something only after a
    // test has waited for one.
    std::atomic<bool> on_loop_thread_{true};
    std::atomic<int> gone_{0};
};

TEST_F(PageServerTest, ServesThePageOnceToTheHolderOfItsAddress) {
    start();
    const std::string target = fresh_target();
    EXPECT_TRUE(target.starts_with("/?t="));
    // Four characters for "/?t=" and 64 for the token.
    EXPECT_EQ(target.size(), 4u + 64u);
    auto first = once(get(target));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(first->header("cache-control"), "no-store");
    EXPECT_EQ(first->header("x-frame-options"), "DENY");
    EXPECT_EQ(first->header("x-content-type-options"), "nosniff");
    EXPECT_EQ(first->header("referrer-policy"), "no-referrer");
    const std::string policy = first->header("content-security-policy");
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_NE(policy.find("connect-src 'self'"), std::string::npos);

    // Every script of the page carries the policy's nonce, the bridge and the initial script come first, and
    // the initial script cannot end its element early.
    std::smatch m;
    // The nonce comes from the response header and is then looked for in the HTML. The two must
    // agree, or a browser applying the policy would not run the scripts.
    ASSERT_TRUE(std::regex_search(policy, m, std::regex("'nonce-([0-9a-f]{32})'")));
    const std::string nonce = m[1].str();
    const std::string& html = first->body;
    const std::string tagged = "<script nonce=\"" + nonce + "\">";
    std::size_t scripts = 0;
    for (std::size_t at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1)) {
        EXPECT_EQ(html.compare(at, tagged.size(), tagged), 0) << html.substr(at, 60);
        ++scripts;
    }
    EXPECT_EQ(scripts, 3u);
    const std::size_t bridge = html.find("window.ipc = Object.freeze");
    const std::size_t init = html.find("window.VESK =");
    const std::size_t own = html.find("window.pageOwn");
    // A missing bridge or initial script fails here too, because npos is greater than any position
    // found.
    EXPECT_LT(html.find("<head>"), bridge);
    EXPECT_LT(bridge, init);
    EXPECT_LT(init, own);
    // Inside a JavaScript string the backslash changes nothing, but the HTML parser no longer sees
    // a closing tag.
    EXPECT_NE(html.find(R"("<\/script><b>")"), std::string::npos);
    EXPECT_EQ(secret_of(html).size(), 64u);

    // Spent: the same address again, or a reload without it, shows the refusal.
    for (const std::string& again : {target, std::string("/")}) {
        auto reply = once(get(again));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 403) << again;
        EXPECT_NE(reply->body.find("já foi usado ou expirou"), std::string::npos);
    }
}

TEST_F(PageServerTest, AnAddressNotUsedInTimeExpires) {
    PageServerOptions o;
    o.address_lifetime = 100ms;
    start(std::move(o));
    const std::string target = fresh_target();
    std::this_thread::sleep_for(250ms);
    auto reply = once(get(target));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 403);
}

TEST_F(PageServerTest, RefusesWhatIsNotThePagesOwn) {
    PageServerOptions o;
    o.max_message_bytes = 1000;
    start(std::move(o));
    const std::string secret = load_page();
    ASSERT_FALSE(secret.empty());
    const std::string port = std::to_string(server_->port());
    std::string other_secret = secret;
    // Swaps one hex digit for a different one, so length and alphabet stay right and only the
    // value is wrong.
    other_secret[0] = other_secret[0] == 'a' ? 'b' : 'a';
    const std::string same_length_token = "/?t=" + std::string(64, 'a');

    struct Case {
        const char* name;
        std::string raw;
        int status;
    };
    // Rows that test Host, Origin or Sec-Fetch-Site use a fresh address, so the refusal cannot
    // come from a spent token. The chunked row announces 3e9, hexadecimal for 1001, and sends no
    // Content-Length, so the limit has to hold for the bytes that arrive as well as for a declared
    // length.
    const std::vector<Case> cases = {
        {"page without a token", get("/"), 403},
        {"page with a wrong token", get(same_length_token), 403},
        {"page with a short token", get("/?t=abc"), 403},
        {"Host of another name", "GET " + fresh_target() + " HTTP/1.1\r\nHost: falandro.example:" + port + "\r\n\r\n",
         400},
        {"Host localhost", "GET " + fresh_target() + " HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n", 400},
        {"Host without the port", "GET " + fresh_target() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
        {"Host on another port", "GET " + fresh_target() + " HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", 400},
        {"no Host", "GET " + fresh_target() + " HTTP/1.1\r\n\r\n", 400},
        {"page from a foreign origin", get(fresh_target(), "Origin: http://falandro.example\r\n"), 403},
        {"page from another port's origin", get(fresh_target(), "Origin: http://127.0.0.1:1\r\n"), 403},
        {"page fetched by another site", get(fresh_target(), "Sec-Fetch-Site: cross-site\r\n"), 403},
        {"message without the secret", post("", "{}"), 403},
        {"message with another secret", post(other_secret, "{}"), 403},
        {"message from a foreign origin",
         "POST /message HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://falandro.example\r\nX-Falandro-Page: " +
             secret + "\r\nContent-Length: 2\r\n\r\n{}",
         403},
        {"message without an origin",
         "POST /message HTTP/1.1\r\nHost: " + host() + "\r\nX-Falandro-Page: " + secret +
             "\r\nContent-Length: 2\r\n\r\n{}",
         403},
        {"message over the limit", post(secret, std::string(1001, 'x')), 413},
        {"message over the limit, chunked",
         "POST /message HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " + server_->origin() + "\r\nX-Falandro-Page: " +
             secret + "\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" + std::string(1001, 'x') + "\r\n0\r\n\r\n",
         413},
        {"events without the secret", get("/events"), 403},
        {"events with another secret", get("/events", "X-Falandro-Page: " + other_secret + "\r\n"), 403},
        {"message read", get("/message", "X-Falandro-Page: " + secret + "\r\n"), 405},
        {"page posted to", "POST / HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 0\r\n\r\n", 405},
        {"another path", get("/settings.html"), 404},
        {"the icon", get("/favicon.ico"), 404},
        {"a path behind a known one", get("/events/x", "X-Falandro-Page: " + secret + "\r\n"), 404},
        {"headers over the limit", get("/", "X-Big: " + std::string(9000, 'x') + "\r\n"), 431},
        {"not HTTP", "HELLO\r\n\r\n", 400},
    };
    for (const Case& c : cases) {
        auto reply = once(c.raw);
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->status, c.status) << c.name;
        EXPECT_EQ(reply->header("cache-control"), "no-store") << c.name;
        EXPECT_EQ(reply->header("x-frame-options"), "DENY") << c.name;
    }
    EXPECT_TRUE(messages().empty());

    // What the page may do still works after all that: one message right at the limit.
    auto accepted = once(post(secret, std::string(1000, 'y')));
    // The secret is the one from before the refused requests: none of them counted as loading the
    // page, which would have replaced it.
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->status, 204);
    ASSERT_TRUE(wait_for([&] { return messages().size() == 1; }));
    // Had a refused message been delivered late, it would stand in this first place and fail the
    // comparison.
    EXPECT_EQ(messages()[0], std::string(1000, 'y'));
}

TEST_F(PageServerTest, MessagesReachTheHandlerOnTheLoopsThreadInOrder) {
    start();
    const std::string secret = load_page();
    ASSERT_FALSE(secret.empty());
    // One kept-alive connection, as the bridge's requests mostly are.
    PageClient client(server_->port());
    std::vector<std::string> sent;
    for (int i = 0; i < 30; ++i) {
        sent.push_back("{\"cmd\":\"n\",\"i\":" + std::to_string(i) + ",\"t\":\"ção\"}");
        auto reply = client.request(post(secret, sent.back()));
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 204);
    }
    // A 204 says the server took the message, not that the handler has run, hence the wait before
    // comparing.
    ASSERT_TRUE(wait_for([&] { return messages().size() == sent.size(); }));
    EXPECT_EQ(messages(), sent);
    EXPECT_TRUE(on_loop_thread_);
}

TEST_F(PageServerTest, ScriptsReachThePageInOrderAndWaitForIt) {
    start();
    // No page is loaded yet, so these two scripts have to be kept until a stream opens.
    server_->run_script("window.veskStatus(true, \"um\");");
    server_->run_script("linha 1\nlinha 2");
    const std::string secret = load_page();
    ASSERT_FALSE(secret.empty());
    auto stream = open_stream(secret);
    ASSERT_TRUE(stream);
    server_->run_script("três");

    std::vector<std::pair<std::string, std::string>> got;
    for (int i = 0; i < 3; ++i) {
        auto event = stream->next_event();
        ASSERT_TRUE(event) << i;
        EXPECT_EQ((*event)["event"], "script");
        got.emplace_back((*event)["id"], (*event)["data"]);
    }
    // Ids count from 1, and the script travels as a JSON string. The line break in the second one
    // becomes an escape, since a real one would end the data line of the event.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"1", R"("window.veskStatus(true, \"um\");")"}, {"2", R"("linha 1\nlinha 2")"}, {"3", R"("três")"}};
    EXPECT_EQ(got, want);

    // The same page's stream opened again goes on after the last script it ran.
    stream->close();
    // Sent while no stream is open. Reopening with 3 must bring id 4 first; if that number were
    // ignored, id 1 would come again.
    server_->run_script("quatro");
    auto again = open_stream(secret, 3);
    ASSERT_TRUE(again);
    auto next = again->next_event();
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)["id"], "4");
    EXPECT_EQ((*next)["data"], R"("quatro")");
}

TEST_F(PageServerTest, APageLoadedAgainTakesOverAndRunsEveryScriptAgain) {
    start();
    server_->run_script("a");
    const std::string first = load_page();
    auto first_stream = open_stream(first);
    ASSERT_TRUE(first_stream);
    ASSERT_TRUE(first_stream->next_event());
    server_->run_script("b");
    ASSERT_TRUE(first_stream->next_event());

    // Loading again changes the secret, ends the first stream with a "replaced" event and makes
    // posts with the old secret fail. The new page opens its stream at 0 and so receives both
    // scripts, including those the old page already ran.
    const std::string second = load_page();
    ASSERT_FALSE(second.empty());
    EXPECT_NE(second, first);
    auto told = first_stream->next_event();
    ASSERT_TRUE(told);
    EXPECT_EQ((*told)["event"], "replaced");
    EXPECT_TRUE(first_stream->closed_within(2s));
    auto refused = once(post(first, "{}"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);

    auto second_stream = open_stream(second);
    ASSERT_TRUE(second_stream);
    for (const char* want : {R"("a")", R"("b")"}) {
        auto event = second_stream->next_event();
        ASSERT_TRUE(event);
        EXPECT_EQ((*event)["data"], want);
    }
    // The tab that was taken over closing is no page going away.
    std::this_thread::sleep_for(500ms);
    // The 500ms slept are longer than the 300ms grace, so a report caused by the old stream would
    // have arrived by now.
    EXPECT_EQ(gone_, 0);
}

TEST_F(PageServerTest, ThePageGoneIsReportedOnceUnlessItComesBack) {
    start();
    const std::string secret = load_page();
    auto stream = open_stream(secret);
    ASSERT_TRUE(stream);

    // Back within the grace: nothing to report.
    stream->close();
    std::this_thread::sleep_for(50ms);
    stream = open_stream(secret);
    ASSERT_TRUE(stream);
    // Twice the grace: a countdown started by the first close and not cancelled by the return
    // would have fired.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(gone_, 0);

    stream->close();
    ASSERT_TRUE(wait_for([&] { return gone_ == 1; }));
    // Longer than another grace period, so a second report for the same close would show up.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(gone_, 1);
    EXPECT_TRUE(on_loop_thread_);
}

TEST_F(PageServerTest, AnIdleStreamHearsFromTheServer) {
    PageServerOptions o;
    o.keepalive = 50ms;
    start(std::move(o));
    auto stream = open_stream(load_page());
    ASSERT_TRUE(stream);
    // A line starting with a colon is a comment in an event stream, which browsers skip, so it
    // keeps the connection busy without reaching the page's scripts.
    EXPECT_TRUE(stream->read_until(": \n\n", 2s));
}

TEST_F(PageServerTest, DestroyingTheServerTellsThePageAndStops) {
    start();
    const std::string secret = load_page();
    auto stream = open_stream(secret);
    ASSERT_TRUE(stream);
    // Copied now because server_ is null after the reset. TearDown resets it again, which does
    // nothing on an empty pointer.
    const std::uint16_t port = server_->port();
    server_.reset();
    auto last = stream->next_event();
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)["event"], "end");
    EXPECT_TRUE(stream->closed_within(2s));
    PageClient late(port);
    // Either outcome counts as stopped: the connection is refused, or it opens and no reply comes.
    EXPECT_FALSE(late.connected() && late.request("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(gone_, 0);
}

TEST(PageBridge, ComposesPagesWithoutAHeadAndTagsEveryScript) {
    // Without a head, both scripts go in front of everything, the bridge first. Script tags are
    // matched whatever their case and keep their spelling, with the nonce placed ahead of existing
    // attributes, while a longer name such as "scripts" is left alone.
    const std::string page = page_bridge::compose("<p>x</p><SCRIPT type=\"module\">m()</SCRIPT><scripts>",
                                                  "init()", "s3cr3t", "n0nce");
    EXPECT_TRUE(page.starts_with("<script nonce=\"n0nce\">(function () {")) << page.substr(0, 80);
    EXPECT_NE(page.find("var secret = \"s3cr3t\";"), std::string::npos);
    EXPECT_NE(page.find("<script nonce=\"n0nce\">init()</script><p>x</p>"), std::string::npos);
    EXPECT_NE(page.find("<SCRIPT nonce=\"n0nce\" type=\"module\">m()"), std::string::npos);
    EXPECT_NE(page.find("<scripts>"), std::string::npos);
}

}  // namespace
}  // namespace vesk::platform

namespace vesk::platform {
namespace {

// What a page opened once more starts from: the script as the program builds it then.
TEST(BrowserPage, OpensAgainAtAFreshAddressWithTheFreshInitialScript) {
    std::vector<std::string> opened;
    WebViewWindowOptions o;
    o.html = "<html><head></head><body></body></html>";
    o.init_script = "window.VESK = 1;";
    int built = 0;
    // The counter goes up after use, so the first build gives 2 and a second would give 3, which
    // shows in the page which build it got.
    o.fresh_init_script = [&built] { return "window.VESK = " + std::to_string(2 + built++) + ";"; };
    // The callback stands in for the browser: it only notes the address and reports success.
    auto page = BrowserPage::open(o, std::make_shared<BlockingLoop>(), [&](const std::string& url) {
        opened.push_back(url);
        return std::expected<void, std::string>{};
    });
    ASSERT_TRUE(page) << page.error();
    (*page)->present();
    // One address from open() and one from present().
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_NE(opened[0], opened[1]);
    const std::string host = (*page)->server().origin().substr(7);
    std::vector<std::string> bodies;
    for (const std::string& url : opened) {
        PageClient client((*page)->server().port());
        auto reply = client.request("GET " + url.substr(7 + host.size()) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 200);
        bodies.push_back(reply->body);
    }
    // Both addresses serve what is set now: the one opened first was not loaded before the second opening.
    EXPECT_EQ(bodies[0].find("window.VESK = 1;"), std::string::npos);
    EXPECT_NE(bodies[0].find("window.VESK = 2;"), std::string::npos);
    EXPECT_NE(bodies[1].find("window.VESK = 2;"), std::string::npos);
    // The script is built when the page is opened again, not at the first opening and not per
    // load: a build for each load would have put 3 in the second body.
    EXPECT_EQ(built, 1);
}

}  // namespace
}  // namespace vesk::platform
