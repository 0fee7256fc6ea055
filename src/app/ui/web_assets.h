#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// The pages, the logo and the window icon, compiled into the program from web/ (scripts/lib/web_assets.py).
namespace vesk::app::web_assets {

inline constexpr int kIconSize = 64;

// The pages as written, placeholders included.
std::string_view settings_html();
std::string_view captions_html();
// The logo as a PNG file.
std::span<const std::uint8_t> logo_png();
// The window icon: 64 x 64 pixels, RGBA, rows top to bottom, straight alpha.
std::span<const std::uint8_t> window_icon_rgba();

}  // namespace vesk::app::web_assets
