#include "engines/openai/openai_settings.h"

#include <algorithm>
#include <cctype>

#include "common/env.h"
#include "common/text.h"

namespace vesk::engines {
namespace {

constexpr std::string_view kBaseVariable = "VESK_OPENAI_BASE";

EngineError bad_origin(std::string_view origin) {
    return EngineError::missing_config(std::string(kBaseVariable) +
                                       " precisa ser uma origem https://host[:porta], não \"" +
                                       std::string(origin) + "\"");
}

bool is_loopback(std::string_view host) {
    if (host == "localhost" || host == "[::1]") {
        return true;
    }
    // 127.0.0.0/8 written as four decimal parts.
    if (!host.starts_with("127.")) {
        return false;
    }
    int parts = 0;
    std::size_t pos = 0;
    while (pos <= host.size()) {
        const std::size_t dot = std::min(host.find('.', pos), host.size());
        const std::string_view part = host.substr(pos, dot - pos);
        if (part.empty() || part.size() > 3 ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            std::stoi(std::string(part)) > 255) {
            return false;
        }
        ++parts;
        pos = dot + 1;
    }
    return parts == 4;
}

// host, host:port, [v6] or [v6]:port with a decimal port.
bool valid_authority(std::string_view authority, std::string_view& host) {
    if (authority.empty()) {
        return false;
    }
    std::string_view port;
    if (authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        host = authority.substr(0, close + 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return false;
            }
            port = rest.substr(1);
            if (port.empty()) {
                return false;
            }
        }
    } else {
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            if (port.empty()) {
                return false;
            }
        }
        const bool host_ok = std::all_of(host.begin(), host.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.';
        });
        if (host.empty() || !host_ok) {
            return false;
        }
    }
    return port.size() <= 5 &&
           std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           (port.empty() || std::stoi(std::string(port)) <= 65535);
}

}  // namespace

std::expected<std::string, EngineError> openai_url_for_origin(std::string_view origin) {
    const std::string_view trimmed = text::trim(origin);
    const std::size_t sep = trimmed.find("://");
    if (sep == std::string_view::npos) {
        return std::unexpected(bad_origin(trimmed));
    }
    const std::string scheme = text::to_lower(trimmed.substr(0, sep));
    std::string_view authority = trimmed.substr(sep + 3);
    if (authority.ends_with('/')) {
        authority.remove_suffix(1);
    }
    std::string_view host;
    if (!valid_authority(authority, host)) {
        return std::unexpected(bad_origin(trimmed));
    }
    const std::string host_lower = text::to_lower(host);
    if (scheme == "https" || scheme == "wss") {
        return "wss://" + text::to_lower(authority) + std::string(OpenAiSettings::kPath);
    }
    if (scheme == "http" || scheme == "ws") {
        if (!is_loopback(host_lower)) {
            return std::unexpected(EngineError::missing_config(
                std::string(kBaseVariable) +
                " sem TLS só é aceito para este computador (127.0.0.1 ou localhost); use https"));
        }
        return "ws://" + text::to_lower(authority) + std::string(OpenAiSettings::kPath);
    }
    return std::unexpected(bad_origin(trimmed));
}

std::expected<std::string, EngineError> openai_bearer(std::string_view key) {
    std::string value = "Bearer " + std::string(key);
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 32 && byte != '\t') || byte == 127) {
            return std::unexpected(EngineError::missing_config("OPENAI_API_KEY inválida"));
        }
    }
    return value;
}

std::expected<OpenAiSettings, EngineError> OpenAiSettings::from_environment() {
    auto key = env::get("OPENAI_API_KEY");
    if (!key || key->empty() || !text::is_valid_utf8(*key)) {
        return std::unexpected(EngineError::missing_config("OPENAI_API_KEY"));
    }
    const auto base = env::get_nonblank(std::string(kBaseVariable));
    auto url = openai_url_for_origin(base ? std::string_view(*base) : kDefaultOrigin);
    if (!url) {
        return std::unexpected(std::move(url.error()));
    }
    OpenAiSettings settings;
    settings.api_key = std::move(*key);
    settings.url = std::move(*url);
    return settings;
}

}  // namespace vesk::engines
