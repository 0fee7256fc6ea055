#pragma once

#include <string>

#include "platform/rgba_image.h"

namespace vesk::platform {

// The icon in the notification area; removed when destroyed. Lives on the loop's thread.
class TrayIcon {
  public:
    virtual ~TrayIcon() = default;
    virtual void set_image(const RgbaImage& image) = 0;
    virtual void set_tooltip(const std::string& text) = 0;
    // Shows and raises the window that stands in for the icon where no panel shows it; false when the
    // icon is in a panel (there is nothing to bring forward).
    virtual bool bring_forward() { return false; }
    // Whether the window stands in for the icon now.
    virtual bool in_window() const { return false; }
};

}  // namespace vesk::platform
