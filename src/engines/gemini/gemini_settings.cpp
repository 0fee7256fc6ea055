#include "engines/gemini/gemini_settings.h"

#include "common/env.h"
#include "engines/api_origin.h"

namespace vesk::engines {
namespace {

constexpr std::string_view kPath =
    "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent";

}  // namespace

std::expected<std::string, std::string> gemini_url_for_base(std::string_view base) {
    return websocket_url_for_origin(base, kPath);
}

std::expected<GeminiSettings, std::string> gemini_settings_from_environment(std::string api_key) {
    // Only the user's own environment may send the key elsewhere, never a .env in the working folder.
    const auto base = env::get_nonblank_from_process("VESK_GEMINI_BASE");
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
