#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/config.h"
#include "audio/platform_words.h"

// The settings page's protocol: the requests it posts, the scripts that answer it, and what it is given
// when it opens.
namespace vesk::app {

// One request of the page, tagged by its "cmd" member.
struct SettingsRequest {
    struct Save {
        Config config;
        bool restart = false;
    };
    struct Login {};
    struct Logout {};
    struct UpdateCheck {};
    struct UpdateDownload {
        std::string url;
        std::string sha256;
        std::string version;
    };
    struct OpenLink {
        std::string url;
    };
    struct Keys {
        bool clear = false;
        std::optional<std::string> gemini;
        std::optional<std::string> openai;
    };
    struct Close {};

    using Payload = std::variant<Save, Login, Logout, UpdateCheck, UpdateDownload, OpenLink, Keys, Close>;
    Payload payload;
};

// The request, or "pedido inválido da tela: {}" with what was wrong with the text.
std::expected<SettingsRequest, std::string> parse_settings_request(std::string_view text);

// What the page is given before it loads.
struct SettingsPageInputs {
    Config config;
    std::vector<std::string> capture;   // display names of the capture devices (empty when listing failed)
    std::vector<std::string> playback;  // display names of the render devices
    bool gemini_key_stored = false;
    bool openai_key_stored = false;
};

// "window.VESK = {config, capture, playback, keys, version};"
std::string settings_init_script(const SettingsPageInputs& inputs);

// The page with the logo and the system's words filled in (another system's to check its texts).
std::string settings_page_html(const audio::platform_words::Words& words = audio::platform_words::kThis);

// "data:image/png;base64,…" of the program's logo.
std::string logo_data_url();

inline constexpr std::string_view kSettingsTitle = "Falandro — Configurações";
inline constexpr int kSettingsWidth = 920;
inline constexpr int kSettingsHeight = 600;

// The program's version text.
std::string_view program_version();

// The text reported when the page cannot be shown in the window.
std::string settings_web_view_error(std::string_view detail);

// An update offered to the page ("available").
struct UpdateOffer {
    std::string version;
    std::string notes_url;
    std::string download_url;
    std::string sha256;
};

// The scripts that answer the page; texts go in as JSON string literals.
namespace settings_script {
std::string status(bool ok, std::string_view text);
std::string account(std::string_view text);
std::string keys(bool gemini_stored, bool openai_stored);
std::string update_available(const UpdateOffer& offer);
std::string update_current();
std::string update_error(std::string_view message);
std::string progress(double percent);
}  // namespace settings_script

}  // namespace vesk::app
