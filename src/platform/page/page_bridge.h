#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The page's side of a page served to the user's browser: `window.ipc.postMessage` carried by fetch, and
// the scripts the program runs in the page carried by an event stream.
namespace vesk::platform::page_bridge {

// Routes of the server, as the bridge calls them.
inline constexpr std::string_view kMessagePath = "/message";
inline constexpr std::string_view kEventsPath = "/events";
// The page's secret travels in this header, never in an address: addresses end up in the browser's history.
inline constexpr std::string_view kSecretHeader = "X-Falandro-Page";
// The last script the page has run, so that a stream opened again goes on from there.
inline constexpr std::string_view kLastHeader = "X-Falandro-Last";

// The page as served: the bridge and `init_script` run before the page's own scripts, and every inline
// script of the page carries `nonce`, the only scripts the served policy lets run. `secret` is the page's
// own credential; `nonce` and `secret` are letters and digits only.
std::string compose(std::string_view html, std::string_view init_script, std::string_view secret,
                    std::string_view nonce);

// The Content-Security-Policy of a page composed with `nonce`.
std::string content_security_policy(std::string_view nonce);

// One event of the stream: "script" (its text run in the page, numbered `id`), "replaced" (the page was
// opened again elsewhere), "end" (the program closed the page).
std::string event(std::string_view name, std::uint64_t id, std::string_view data);

}  // namespace vesk::platform::page_bridge
