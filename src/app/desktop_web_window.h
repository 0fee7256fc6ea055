#pragma once

#include "app/web_window.h"

namespace vesk::app {

// Opens the program's pages in windows of the desktop (WebKitGTK views on Linux), with the program's icon.
WebWindowFactory desktop_web_window_factory();

}  // namespace vesk::app
