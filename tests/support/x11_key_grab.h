#pragma once

#include <string>

namespace vesk::test {

// Another X client holding a key combination (Ctrl+Alt and a letter), as a program that took it first
// would. Released when destroyed.
class X11KeyGrab {
  public:
    X11KeyGrab(const std::string& display, char letter);
    ~X11KeyGrab();
    X11KeyGrab(const X11KeyGrab&) = delete;
    X11KeyGrab& operator=(const X11KeyGrab&) = delete;

    bool ok() const { return ok_; }

  private:
    void* display_ = nullptr;
    unsigned keycode_ = 0;
    bool ok_ = false;
};

}  // namespace vesk::test
