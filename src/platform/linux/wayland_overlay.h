#pragma once

#include <optional>
#include <string>

#include "platform/web_view_window.h"

typedef struct _GtkWindow GtkWindow;

namespace vesk::platform {

// How a window asked to stay above the others is kept there.
enum class AboveOthers {
    WindowManager,  // X11: the window manager keeps it above (GTK's own request)
    LayerSurface,   // Wayland with the layer-shell protocol: an overlay layer surface
    NotOffered,     // Wayland without it (GNOME): nothing the program can do
};

// On Wayland, where GTK's request to stay above is ignored and a window cannot place itself, makes the
// window an overlay layer surface when the compositor offers the layer-shell protocol: anchored at the
// monitor's top and left edges with `at` (a place on `monitor`) as its margins, taking no keyboard and
// reserving no room. Call before the window is shown.
AboveOthers keep_above_on_wayland(GtkWindow* window, const char* name_space, std::optional<WindowPosition> at,
                                  const ScreenArea& monitor);

// The log line for a desktop that cannot keep the window above the others, and what the user can do.
std::string not_kept_above_note(const std::string& title);

}  // namespace vesk::platform
