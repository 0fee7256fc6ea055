#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/config.h"
#include "platform/web_view_window.h"

// The captions window's fixed parts: its labels, the page's globals, its messages and where it sits.
namespace vesk::app {

// "{} → {}" for each side: the user's (my language → target) and the other side's (target → my language).
struct CaptionsLabels {
    std::string mine;
    std::string theirs;
};

CaptionsLabels captions_labels(const Config& config);

// "window.CAPTIONS_LABELS = {"mine":…,"theirs":…};", run before the page loads.
std::string captions_init_script(const CaptionsLabels& labels);

// The page with nothing left to fill.
std::string captions_page_html();

enum class CaptionsCommand { Drag, Close };

// {"cmd":"drag"} or {"cmd":"close"}; anything else is ignored (nothing).
std::optional<CaptionsCommand> parse_captions_message(std::string_view text);

struct CaptionsGeometry {
    static constexpr int kWidth = 660;
    static constexpr int kHeight = 200;
    static constexpr int kMinWidth = 360;
    static constexpr int kMinHeight = 140;
    static constexpr int kAboveBottom = 72;
};

// Centred on the monitor (given in logical pixels, the whole area, not the work area), its bottom 72 px
// above the monitor's bottom.
platform::WindowPosition captions_position(const platform::ScreenArea& monitor);

// The text reported when the page cannot be shown in the window.
std::string captions_web_view_error(std::string_view detail);

}  // namespace vesk::app
