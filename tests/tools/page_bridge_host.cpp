// Serves pages through the program's page server for the browser tests (tests/web, FALANDRO_PAGE_HOST): one
// JSON object a line on standard input asks, one a line on standard output tells.
//
//   in:  {"op":"open","id":N,"html":"...","init":"..."}   serve a page; its address comes back as "open"
//        (optional "grace_ms": how long the page may be away before it counts as gone)
//        {"op":"script","id":N,"text":"..."}              run_script
//        {"op":"present","id":N}                          a fresh address, as a second opening makes
//        (optional "init": the initial script of the page loaded there, as the program builds it then)
//        {"op":"close","id":N}                            stop its server
//   out: {"id":N,"open":"http://127.0.0.1:..."}  {"id":N,"message":"..."}  {"id":N,"gone":true}
//        {"id":N,"error":"..."}  {"id":N,"closed":true}
//
// The handlers run on the loop's thread, as the program's do; the end of standard input stops everything.

#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/headless/blocking_loop.h"
#include "platform/page/browser_page.h"

namespace {

std::mutex out_mutex;

void emit(const nlohmann::json& j) {
    const std::lock_guard lock(out_mutex);
    std::cout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n' << std::flush;
}

}  // namespace

int main() {
    using vesk::platform::BrowserPage;
    auto loop = std::make_shared<vesk::platform::BlockingLoop>();
    std::map<long long, std::unique_ptr<BrowserPage>> pages;
    std::map<long long, std::string> fresh_init;

    auto handle = [&](const std::string& line) {
        const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object()) {
            return;
        }
        const long long id = j.value("id", 0LL);
        const std::string op = j.value("op", "");
        if (op == "open") {
            vesk::platform::WebViewWindowOptions o;
            o.html = j.value("html", "");
            o.init_script = j.value("init", "");
            fresh_init[id] = o.init_script;
            o.fresh_init_script = [&fresh_init, id] { return fresh_init[id]; };
            o.on_message = [id](std::string text) { emit({{"id", id}, {"message", text}}); };
            o.on_close_request = [id] { emit({{"id", id}, {"gone", true}}); };
            auto opener = [id](const std::string& url) -> std::expected<void, std::string> {
                emit({{"id", id}, {"open", url}});
                return {};
            };
            vesk::platform::PageServerOptions timings;
            if (j.contains("grace_ms")) {
                timings.return_grace = std::chrono::milliseconds(j.value("grace_ms", 5000));
            }
            auto page = BrowserPage::open(o, loop, opener, timings);
            if (!page) {
                emit({{"id", id}, {"error", page.error()}});
                return;
            }
            pages[id] = std::move(*page);
        } else if (auto it = pages.find(id); it == pages.end()) {
            emit({{"id", id}, {"error", "no such page"}});
        } else if (op == "script") {
            it->second->run_script(j.value("text", ""));
        } else if (op == "present") {
            if (j.contains("init")) {
                fresh_init[id] = j.value("init", "");
            }
            it->second->present();
        } else if (op == "close") {
            pages.erase(it);
            emit({{"id", id}, {"closed", true}});
        }
    };

    std::thread reader([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
            loop->post([&handle, line] { handle(line); });
        }
        loop->post([&] {
            pages.clear();
            loop->quit();
        });
    });
    loop->run();
    reader.join();
    return 0;
}
