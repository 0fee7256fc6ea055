/*
 * Finds root-window children by title and sends them close requests over a separate display
 * connection. While an object lives, its error handler replaces the one for the whole process, so
 * a window vanishing mid-listing shows up as a failed call and is skipped. shown() supplies the
 * ids that ask_to_close() takes; both need ok() to be true.
 */
#include "support/x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace vesk::test {

namespace {

// A window may go away between listing and reading it; Xlib's default handler would end the test.
int ignore_errors(Display*, XErrorEvent*) {
    return 0;
}

std::string title_of(Display* display, Window window) {
    const Atom name = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long left = 0;
    unsigned char* data = nullptr;
    std::string title;
    // The length counts 32-bit units, so 1024 reads at most 4096 bytes of title.
    if (XGetWindowProperty(display, window, name, 0, 1024, False, utf8, &type, &format, &items, &left,
                           &data) == Success &&
        data != nullptr) {
        // A missing property or another type leaves the title empty.
        if (type == utf8 && format == 8) {
            title.assign(reinterpret_cast<const char*>(data), items);
        }
        XFree(data);
    }
    return title;
}

}  // namespace

X11Windows::X11Windows(const std::string& display)
    : display_(XOpenDisplay(display.c_str())),
      previous_handler_(reinterpret_cast<void*>(XSetErrorHandler(ignore_errors))) {}

X11Windows::~X11Windows() {
    if (display_ != nullptr) {
        XCloseDisplay(static_cast<Display*>(display_));
    }
    // Restored after the connection closes, so errors reported during closing are still ignored.
    XSetErrorHandler(reinterpret_cast<XErrorHandler>(previous_handler_));
}

std::vector<unsigned long> X11Windows::shown(const std::string& title) const {
    auto* display = static_cast<Display*>(display_);
    std::vector<unsigned long> found;
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) {
        return found;
    }
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        // Zero means the attributes could not be read, as when the window is already gone;
        // unmapped windows are skipped too.
        if (XGetWindowAttributes(display, children[i], &attributes) != 0 &&
            attributes.map_state == IsViewable && title_of(display, children[i]) == title) {
            found.push_back(children[i]);
        }
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

void X11Windows::ask_to_close(unsigned long window) const {
    auto* display = static_cast<Display*>(display_);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    XSendEvent(display, window, False, NoEventMask, &event);
    // Sends the buffered request now, without waiting for the window to close.
    XFlush(display);
}

}  // namespace vesk::test
