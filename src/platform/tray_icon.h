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
};

}  // namespace vesk::platform
