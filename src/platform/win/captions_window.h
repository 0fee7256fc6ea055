#pragma once

#include <windows.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/captions_layout.h"
#include "platform/captions_window.h"

namespace vesk::platform {

// The captions as a native window: layered, topmost, a tool window (no taskbar button) that never takes
// the focus, drawn with GDI like the captions page and kept out of screen capture where Windows allows.
// Made on the loop's thread, whose message queue dispatches its messages.
std::expected<std::unique_ptr<CaptionsWindow>, std::string> open_native_captions_window(
    CaptionsWindowOptions options);

// What the tests look at in a window made above.
namespace native_captions {
HWND handle(const CaptionsWindow& window);
// The colour (0xRRGGBB) the window last drew at (x, y) of its own pixels; nothing outside it.
std::optional<std::uint32_t> drawn_pixel(const CaptionsWindow& window, int x, int y);
const CaptionsLayout& layout(const CaptionsWindow& window);
}  // namespace native_captions

}  // namespace vesk::platform
