#include "engines/ws_connection.h"

#include <algorithm>

#include "engines/mask_secret.h"
#include "engines/ws_handshake_refusal.h"

namespace vesk::engines {

std::optional<ParsedUrl> parse_ws_url(const std::string& url) {
    ParsedUrl out;
    std::string_view rest(url);
    if (rest.starts_with("wss://")) {
        out.tls = true;
        rest.remove_prefix(6);
    } else if (rest.starts_with("ws://")) {
        out.tls = false;
        rest.remove_prefix(5);
    } else {
        return std::nullopt;
    }
    const std::size_t path_at = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, path_at);
    out.target = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
    if (out.target.front() == '?') {
        out.target.insert(out.target.begin(), '/');
    }
    // Only the authority is searched, so an '@' in the path or query is accepted.
    if (authority.find('@') != std::string_view::npos) {
        return std::nullopt;  // credentials in the URL are never sent
    }
    std::string_view host = authority;
    std::optional<std::string_view> port;
    if (authority.starts_with('[')) {
        // An IPv6 literal: the colons inside the brackets are not the port's.
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        // For "[::1]:8080", close is 4, host becomes "::1" and after is ":8080", which leaves port
        // "8080".
        host = authority.substr(1, close - 1);
        const auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return std::nullopt;
            }
            port = after.substr(1);
        }
        if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
            return std::nullopt;
        }
        out.ipv6_literal = true;
    } else {
        // Splitting at the last colon leaves one in the host of a bare "::1" (host ":", port "1"),
        // which the next check refuses.
        const std::size_t colon = authority.rfind(':');
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            host = authority.substr(0, colon);
        }
        if (host.find(':') != std::string_view::npos) {
            return std::nullopt;  // an IPv6 address must come in brackets
        }
    }
    if (port) {
        // "host:" has a port that is present but empty, so it is refused and does not fall back to
        // the default.
        if (port->empty() || port->size() > 5 || port->find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        out.port = std::string(*port);
    } else {
        out.port = out.tls ? "443" : "80";
    }
    if (host.empty()) {
        return std::nullopt;
    }
    out.host = std::string(host);
    return out;
}

std::string handshake_refusal_text(int status, std::string_view reason, std::string body,
                                   const std::vector<std::pair<std::string, std::string>>& headers) {
    constexpr std::size_t kMaxRejectBody = 512;
    // Masked before it is cut: a key cut in two would no longer be recognised.
    for (const auto& [name, value] : headers) {
        // Without its prefix the key also matches where the body repeats it alone.
        std::string_view secret(value);
        if (secret.starts_with("Bearer ")) {
            secret.remove_prefix(7);
        }
        body = mask_secret(body, secret);
    }
    // The min keeps resize from padding a shorter body with null characters.
    body.resize(std::min(body.size(), kMaxRejectBody));
    std::string text = "HTTP " + std::to_string(status);
    text.append(" ").append(reason);
    if (!body.empty()) {
        text.append(": ").append(body);
    }
    return text;
}

}  // namespace vesk::engines
