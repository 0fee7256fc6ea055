#pragma once

#include <string>
#include <vector>

namespace vesk::test {

// The top-level windows of another process on an X display, as the window system sees them (there is no
// window manager on the test display: the program's windows are the root window's children).
class X11Windows {
  public:
    explicit X11Windows(const std::string& display);
    ~X11Windows();
    X11Windows(const X11Windows&) = delete;
    X11Windows& operator=(const X11Windows&) = delete;

    bool ok() const { return display_ != nullptr; }
    // The shown windows whose title (_NET_WM_NAME) is exactly `title`.
    std::vector<unsigned long> shown(const std::string& title) const;
    // Asks the window to close the way a window manager's close button does (WM_DELETE_WINDOW).
    void ask_to_close(unsigned long window) const;

  private:
    void* display_ = nullptr;
    void* previous_handler_ = nullptr;
};

}  // namespace vesk::test
