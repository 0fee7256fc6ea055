#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/main_loop.h"
#include "platform/web_view_window.h"

namespace vesk::platform {

struct PageServerOptions {
    // The page as the program has it, and the script that runs in it before the page's own.
    std::string html;
    std::string init_script;
    // Called on the loop's thread with each text the page posts.
    std::function<void(std::string)> on_message;
    // Called on the loop's thread when the page went away: its event stream closed and no page came back
    // within `return_grace` (a closed tab; a reload, which the spent address refuses).
    std::function<void()> on_page_gone;
    std::chrono::milliseconds return_grace{5000};
    // How long an address handed out may wait for its page to load.
    std::chrono::milliseconds address_lifetime{std::chrono::minutes(2)};
    // A comment on the idle stream this often, so a dead connection is found by the write.
    std::chrono::milliseconds keepalive{std::chrono::seconds(15)};
    // A request not read whole in this time is dropped (and an idle kept-alive connection closed).
    std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
    std::size_t max_message_bytes = kMaxPageMessageBytes;
    // Scripts kept for a page that loads again (opened once more); the oldest go first beyond this.
    std::size_t max_kept_script_bytes = 1024 * 1024;
};

// Serves one page of the program to the user's browser from 127.0.0.1, on a port of the system's choice,
// on a thread of its own.
//
// Who may talk to it: each address it hands out carries a one-time token, spent when the page loads; the
// page served then holds a secret of its own, which its bridge sends in a header with every request. A
// newer load of the page takes over from an older one (which is told so and refused from then on). Every
// request must name the server as "127.0.0.1:<port>" in its Host header (so a page of a name that resolves
// here cannot reach it), must come from no other origin, and stay within the size limits.
//
// The scripts given to run_script() reach the page in order; those sent while no page is connected wait
// for it, and a page that loads again runs them all again, so it shows what the one before it showed.
// Destroying the server tells the page it was closed, then stops it.
class PageServer {
  public:
    // Listening, or the system's error text.
    static std::expected<std::unique_ptr<PageServer>, std::string> start(PageServerOptions options,
                                                                         MainLoopPtr loop);
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>"
    std::string origin() const;
    // A fresh address to open the page at, with its own one-time token. Any thread.
    std::string new_address();
    // Any thread.
    void run_script(std::string script);
    // The initial script of the pages loaded from now on. Any thread.
    void set_init_script(std::string script);

    struct Impl;

  private:
    explicit PageServer(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace vesk::platform
