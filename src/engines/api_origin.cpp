/*
 * Checks a user-supplied API origin and turns it into a URL for a WebSocket or a plain HTTP
 * client. websocket_url_for_origin does the parsing: it lowers and trims the text, splits off the
 * scheme, separates host from port, and refuses an unencrypted scheme unless is_loopback_host
 * accepts the host. https_url_for_origin calls it and swaps the scheme, so both clients accept and
 * refuse the same origins. A refusal comes back as the error value and no URL is built.
 */
#include "engines/api_origin.h"

#include <algorithm>
#include <cctype>

#include "common/text.h"

namespace vesk::engines {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool valid_port(std::string_view port) {
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), is_digit)) {
        return false;
    }
    // std::stoi throws on empty or oversized text; the checks above leave one to five digits, at
    // most 99999, which fits an int.
    const int value = std::stoi(std::string(port));
    return value > 0 && value <= 65535;
}

bool valid_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
}

// "[...]" holding only what an IPv6 literal can (hex digits, ":" and "." for an embedded IPv4 part).
bool valid_ipv6_literal(std::string_view host) {
    if (host.size() < 3 || host.front() != '[' || host.back() != ']') {
        return false;
    }
    const auto inside = host.substr(1, host.size() - 2);
    return std::all_of(inside.begin(), inside.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
    });
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]") {
        return true;
    }
    if (!host.starts_with("127.")) {
        return false;
    }
    int parts = 0;
    std::size_t start = 0;
    while (start <= host.size()) {
        const std::size_t dot = std::min(host.find('.', start), host.size());
        const auto part = host.substr(start, dot - start);
        if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), is_digit) ||
            std::stoi(std::string(part)) > 255) {
            return false;
        }
        ++parts;
        start = dot + 1;
    }
    return parts == 4;
}

std::expected<std::string, std::string> websocket_url_for_origin(std::string_view origin,
                                                                 std::string_view path) {
    const std::string lowered = text::to_lower(text::trim(origin));
    std::string_view rest = lowered;
    if (rest.ends_with('/')) {
        rest.remove_suffix(1);
    }
    const auto scheme_end = rest.find("://");
    if (scheme_end == std::string_view::npos) {
        return std::unexpected("origem sem esquema (use https://host)");
    }
    const auto scheme = rest.substr(0, scheme_end);
    const auto authority = rest.substr(scheme_end + 3);
    const bool secure = scheme == "https" || scheme == "wss";
    if (!secure && scheme != "http" && scheme != "ws") {
        return std::unexpected("esquema não suportado: " + std::string(scheme) + " (use https)");
    }
    // A path, query, fragment or user part would silently change where the key goes.
    if (authority.empty() || authority.find_first_of("/?#@ \t") != std::string_view::npos) {
        return std::unexpected("a origem deve ser só esquema, host e porta");
    }

    std::string_view host = authority;
    std::string_view port_part;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::unexpected("host inválido");
        }
        host = authority.substr(0, close + 1);
        port_part = authority.substr(close + 1);
        if (!valid_ipv6_literal(host)) {
            return std::unexpected("host inválido");
        }
    } else {
        // The first colon ends the host, so an IPv6 address without brackets is refused: "::1"
        // leaves an empty host.
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        port_part = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
        if (host.empty() || !std::all_of(host.begin(), host.end(), valid_name_char)) {
            return std::unexpected("host inválido");
        }
    }
    // An absent port is fine, but a lone ":" is not, because valid_port refuses empty text. After
    // a bracketed host this also catches stray text, as in "[::1]x".
    if (!port_part.empty() && (!port_part.starts_with(':') || !valid_port(port_part.substr(1)))) {
        return std::unexpected("porta inválida");
    }

    if (!secure && !is_loopback_host(host)) {
        return std::unexpected(
            "origem sem TLS só é aceita para este computador (127.0.0.1, localhost ou [::1]); use https");
    }
    // The authority goes in whole, so an explicit port survives; the path is appended as given,
    // without the lowering applied to the origin.
    return std::string(secure ? "wss://" : "ws://") + std::string(authority) + std::string(path);
}

std::expected<std::string, std::string> https_url_for_origin(std::string_view origin, std::string_view path) {
    auto url = websocket_url_for_origin(origin, path);
    if (!url) {
        return url;
    }
    // One origin check for both kinds of client: only the scheme differs.
    if (url->starts_with("wss://")) {
        return "https://" + url->substr(6);
    }
    return "http://" + url->substr(5);
}

}  // namespace vesk::engines
