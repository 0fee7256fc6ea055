#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vesk::engines {

// The WebSocket URL of `path` (which starts with "/") on the host of an API origin such as
// "https://api.example.com" or "https://proxy.example.org:8443" (a trailing "/" is accepted; scheme and
// host are case-insensitive and come out in lower case). https and wss give wss. Plain http and ws are
// accepted only for loopback hosts (127.x.x.x, localhost, [::1]), so a mistyped origin never sends an API
// key in the clear over a network. The error is a short Portuguese reason, for the caller to put after the
// name of the variable that held the origin.
std::expected<std::string, std::string> websocket_url_for_origin(std::string_view origin,
                                                                 std::string_view path);

// The same check for plain HTTP requests: the URL of `path` on the origin, https (or http for a loopback
// host only). The error is the same short reason.
std::expected<std::string, std::string> https_url_for_origin(std::string_view origin, std::string_view path);

// 127.0.0.0/8 written as four decimal parts, "localhost" or "[::1]" (already in lower case).
bool is_loopback_host(std::string_view host);

}  // namespace vesk::engines
