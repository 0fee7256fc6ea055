#pragma once

#include "app/ui/tray_model.h"
#include "platform/rgba_image.h"

namespace vesk::app {

// The tray's image for a state: a 32 x 32 navy disc on a transparent background with a round emblem in
// the middle between two pairs of sound-wave arcs, tinted cyan (on), grey-blue (off) or red (alert).
// Drawn once per state and kept.
const platform::RgbaImage& tray_image(TrayIconState state);

}  // namespace vesk::app
