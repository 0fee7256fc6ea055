#include "engines/gemini/gemini_settings.h"

#include <algorithm>
#include <cctype>

#include "common/env.h"
#include "common/text.h"

namespace vesk::engines {
namespace {

constexpr std::string_view kPath =
    "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent";

bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]") {
        return true;
    }
    // 127.0.0.0/8 written as four decimal parts.
    if (!host.starts_with("127.")) {
        return false;
    }
    int parts = 0;
    std::size_t start = 0;
    while (start <= host.size()) {
        const std::size_t dot = std::min(host.find('.', start), host.size());
        const auto part = host.substr(start, dot - start);
        if (part.empty() || part.size() > 3 ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            std::stoi(std::string(part)) > 255) {
            return false;
        }
        ++parts;
        start = dot + 1;
    }
    return parts == 4;
}

bool valid_port(std::string_view port) {
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    const int value = std::stoi(std::string(port));
    return value > 0 && value <= 65535;
}

bool valid_host_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
}

}  // namespace

std::expected<std::string, std::string> gemini_url_for_base(std::string_view base) {
    std::string lowered = text::to_lower(text::trim(base));
    std::string_view origin = lowered;
    if (origin.ends_with('/')) {
        origin.remove_suffix(1);
    }
    const auto scheme_end = origin.find("://");
    if (scheme_end == std::string_view::npos) {
        return std::unexpected("origem sem esquema (use https://host)");
    }
    const auto scheme = origin.substr(0, scheme_end);
    const auto authority = origin.substr(scheme_end + 3);
    if (scheme != "https" && scheme != "wss" && scheme != "http" && scheme != "ws") {
        return std::unexpected("esquema não suportado: " + std::string(scheme));
    }
    if (authority.empty() || authority.find_first_of("/?#@ ") != std::string_view::npos) {
        return std::unexpected("a origem deve ser só esquema, host e porta");
    }

    std::string_view host = authority;
    std::string_view port;
    bool has_port = false;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::unexpected("host inválido");
        }
        host = authority.substr(0, close + 1);
        const auto rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':')) {
                return std::unexpected("host inválido");
            }
            port = rest.substr(1);
            has_port = true;
        }
        if (host != "[::1]") {
            return std::unexpected("host inválido");
        }
    } else {
        const auto colon = authority.find(':');
        if (colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
            has_port = true;
        }
        if (host.empty() || !std::all_of(host.begin(), host.end(), valid_host_char)) {
            return std::unexpected("host inválido");
        }
    }
    if (has_port && !valid_port(port)) {
        return std::unexpected("porta inválida");
    }

    const bool secure = scheme == "https" || scheme == "wss";
    if (!secure && !is_loopback_host(host)) {
        return std::unexpected("sem TLS só para o próprio computador (127.0.0.1, localhost)");
    }
    return std::string(secure ? "wss://" : "ws://") + std::string(authority) + std::string(kPath);
}

std::expected<GeminiSettings, std::string> gemini_settings_from_environment(std::string api_key) {
    const auto base = env::get_nonblank("VESK_GEMINI_BASE");
    auto url = gemini_url_for_base(base ? std::string_view(*base) : GeminiSettings::kDefaultBase);
    if (!url) {
        return std::unexpected("VESK_GEMINI_BASE inválida: " + url.error());
    }
    GeminiSettings settings;
    settings.api_key = std::move(api_key);
    settings.url = std::move(*url);
    return settings;
}

}  // namespace vesk::engines
