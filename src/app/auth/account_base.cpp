/*
 * Turns the configured address of the account service into a bare base URL, or falls back to the
 * built-in one. The engines' origin check does the validating and answers with a WebSocket URL, so
 * the scheme is changed back afterwards.
 */
#include "app/auth/account_base.h"

#include "common/env.h"
#include "common/text.h"
#include "engines/api_origin.h"

namespace vesk::app {

std::expected<std::string, std::string> account_base_from(std::string_view value) {
    std::string_view base = text::trim(value);
    while (base.ends_with('/')) {
        base.remove_suffix(1);
    }
    const std::string lowered = text::to_lower(base);
    if (!lowered.starts_with("https://") && !lowered.starts_with("http://")) {
        return std::unexpected("FALANDRO_ACCOUNT_BASE inválida: use https://host");
    }
    auto checked = engines::websocket_url_for_origin(base, "");
    if (!checked) {
        return std::unexpected("FALANDRO_ACCOUNT_BASE inválida: " + checked.error());
    }
    // Same host and port, in lower case, back on the HTTP scheme.
    const std::string& url = *checked;
    return url.starts_with("wss://") ? "https://" + url.substr(6) : "http://" + url.substr(5);
}

std::expected<std::string, std::string> account_base() {
    if (auto value = env::get_nonblank_from_process("FALANDRO_ACCOUNT_BASE")) {
        return account_base_from(*value);
    }
    return std::string(kDefaultAccountBase);
}

}  // namespace vesk::app
