#include "engines/openai/openai_settings.h"

#include <optional>

#include "common/env.h"
#include "common/text.h"
#include "engines/api_origin.h"

namespace vesk::engines {
namespace {

constexpr std::string_view kBaseVariable = "VESK_OPENAI_BASE";

}  // namespace

std::expected<std::string, EngineError> openai_url_for_origin(std::string_view origin) {
    auto url = websocket_url_for_origin(origin, OpenAiSettings::kPath);
    if (!url) {
        return std::unexpected(
            EngineError::missing_config(std::string(kBaseVariable) + " inválida: " + url.error()));
    }
    return std::move(*url);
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
    auto raw = env::get("OPENAI_API_KEY");
    // A stray space or line end around a pasted key would travel in the header and escape masking.
    std::optional<std::string> key;
    if (raw) {
        key = std::string(text::trim(*raw));
    }
    if (!key || key->empty() || !text::is_valid_utf8(*key)) {
        return std::unexpected(EngineError::missing_config("OPENAI_API_KEY"));
    }
    // Only the user's own environment may send the key elsewhere, never a .env in the working folder.
    const auto base = env::get_nonblank_from_process(std::string(kBaseVariable));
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
