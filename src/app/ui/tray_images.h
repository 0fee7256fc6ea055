#pragma once

#include "app/ui/tray_model.h"
#include "platform/rgba_image.h"

namespace vesk::app {

// The tray's image for a state: a 32 x 32 navy disc on a transparent background with a round emblem in
// the middle between two pairs of sound-wave arcs, tinted cyan (on), grey-blue (off) or red (alert).
// Drawn once per state and kept.
const platform::RgbaImage& tray_image(TrayIconState state);

// The same drawing at `size` x `size` pixels (the program's icon in the desktop's menus and installers);
// at 32 it is the tray's image.
platform::RgbaImage emblem_image(TrayIconState state, int size);

}  // namespace vesk::app
