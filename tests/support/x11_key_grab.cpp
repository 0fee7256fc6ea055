/*
 * Holds Ctrl+Alt and a letter on the root window over its own display connection, from
 * construction until the destructor ungrabs it.
 */
#include "support/x11_key_grab.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace vesk::test {

X11KeyGrab::X11KeyGrab(const std::string& display_name, char letter) {
    Display* display = XOpenDisplay(display_name.c_str());
    if (display == nullptr) {
        return;
    }
    display_ = display;
    // XK_a to XK_z are consecutive: 'c' gives XK_a + 2.
    keycode_ = XKeysymToKeycode(display, static_cast<KeySym>(XK_a + (letter - 'a')));
    XGrabKey(display, static_cast<int>(keycode_), ControlMask | Mod1Mask, DefaultRootWindow(display), False,
             GrabModeAsync, GrabModeAsync);
    // XGrabKey is only queued; this round trip has the server process it before returning.
    XSync(display, False);
    ok_ = keycode_ != 0;
}

X11KeyGrab::~X11KeyGrab() {
    if (display_ != nullptr) {
        auto* display = static_cast<Display*>(display_);
        XUngrabKey(display, static_cast<int>(keycode_), ControlMask | Mod1Mask, DefaultRootWindow(display));
        XCloseDisplay(display);
    }
}

}  // namespace vesk::test
