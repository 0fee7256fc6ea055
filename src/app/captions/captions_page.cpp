/*
 * Supplies what the captions window needs around its live text: language labels handed to the page
 * as a script, the page itself, the starting position and the error wording. In the other
 * direction it reads the page's JSON messages into commands.
 */
#include "app/captions/captions_page.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/ui/web_assets.h"
#include "audio/platform_words.h"

namespace vesk::app {

CaptionsLabels captions_labels(const Config& config) {
    return {fmt::format("{} → {}", config.my_language, config.target_language),
            fmt::format("{} → {}", config.target_language, config.my_language)};
}

std::string captions_init_script(const CaptionsLabels& labels) {
    nlohmann::ordered_json j;
    j["mine"] = labels.mine;
    j["theirs"] = labels.theirs;
    // The replace handler swaps invalid UTF-8 in a label for U+FFFD; the default one would throw.
    return "window.CAPTIONS_LABELS = " + j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
           ";";
}

std::string captions_page_html() {
    return std::string(web_assets::captions_html());
}

std::optional<CaptionsCommand> parse_captions_message(std::string_view text) {
    // With exceptions off, malformed text yields a discarded value, which is no object and so
    // leaves by the same exit as a number or a list.
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) {
        return std::nullopt;
    }
    const auto cmd = j.find("cmd");
    if (cmd == j.end() || !cmd->is_string()) {
        return std::nullopt;
    }
    if (*cmd == "drag") {
        return CaptionsCommand::Drag;
    }
    if (*cmd == "close") {
        return CaptionsCommand::Close;
    }
    return std::nullopt;
}

platform::WindowPosition captions_position(const platform::ScreenArea& monitor) {
    // On a 1920 by 1080 monitor at 0,0 this gives x = (1920 - 660) / 2 = 630 and y = 1080 - 200 -
    // 72 = 808. Adding the monitor's own origin keeps the window on that monitor.
    return {monitor.x + (monitor.width - CaptionsGeometry::kWidth) / 2,
            monitor.y + monitor.height - CaptionsGeometry::kHeight - CaptionsGeometry::kAboveBottom};
}

std::string captions_web_view_error(std::string_view detail) {
    return fmt::format("não deu para abrir as legendas ({}): {}", audio::platform_words::kWebView, detail);
}

}  // namespace vesk::app
