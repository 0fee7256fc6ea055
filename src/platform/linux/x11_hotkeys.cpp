/*
 * Turns X11 key events into press and release callbacks for registered combinations. Opening
 * connects to the display, reads the Num Lock bit and attaches a GLib source to the default main
 * context; registering resolves a key code, grabs it in four lock states and stores it by id. From
 * then on the source drains the X queue into State::handle, which matches events against the
 * stored registrations and tracks which are down. The source and registration share State without
 * a lock, so both belong on the thread running that context.
 */
#include "platform/linux/x11_hotkeys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <glib.h>

#include <array>
#include <map>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace vesk::platform {

namespace {

// The keysym of a key by its `code` name; nothing for a key X has no symbol for.
std::optional<KeySym> keysym_for(std::string_view code) {
    if (code.size() == 4 && code.starts_with("Key")) {
        // "KeyT" gives XK_a + 19, which is XK_t: the lower-case symbol is the one the key carries
        // unshifted.
        return XK_a + (code[3] - 'A');
    }
    if (code.size() == 6 && code.starts_with("Digit")) {
        return XK_0 + (code[5] - '0');
    }
    if (code.size() == 7 && code.starts_with("Numpad") && code[6] >= '0' && code[6] <= '9') {
        return XK_KP_0 + (code[6] - '0');
    }
    if (code.size() >= 2 && code[0] == 'F' && code[1] >= '1' && code[1] <= '9') {
        int n = 0;
        // "F12" gives n = 1, then 12, hence XK_F1 + 11, as X numbers the function keys
        // consecutively.
        for (char c : code.substr(1)) {
            n = n * 10 + (c - '0');
        }
        return XK_F1 + (n - 1);
    }
    static const std::map<std::string_view, KeySym> others = {
        {"Backquote", XK_grave},
        {"Backslash", XK_backslash},
        {"BracketLeft", XK_bracketleft},
        {"BracketRight", XK_bracketright},
        {"Comma", XK_comma},
        {"Equal", XK_equal},
        {"Minus", XK_minus},
        {"Period", XK_period},
        {"Quote", XK_apostrophe},
        {"Semicolon", XK_semicolon},
        {"Slash", XK_slash},
        {"IntlBackslash", XK_less},
        {"Backspace", XK_BackSpace},
        {"CapsLock", XK_Caps_Lock},
        {"Enter", XK_Return},
        {"Space", XK_space},
        {"Tab", XK_Tab},
        {"Delete", XK_Delete},
        {"End", XK_End},
        {"Home", XK_Home},
        {"Insert", XK_Insert},
        {"PageDown", XK_Page_Down},
        {"PageUp", XK_Page_Up},
        {"ArrowDown", XK_Down},
        {"ArrowLeft", XK_Left},
        {"ArrowRight", XK_Right},
        {"ArrowUp", XK_Up},
        {"NumLock", XK_Num_Lock},
        {"NumpadAdd", XK_KP_Add},
        {"NumpadDecimal", XK_KP_Decimal},
        {"NumpadDivide", XK_KP_Divide},
        {"NumpadEnter", XK_KP_Enter},
        {"NumpadEqual", XK_KP_Equal},
        {"NumpadMultiply", XK_KP_Multiply},
        {"NumpadSubtract", XK_KP_Subtract},
        {"Escape", XK_Escape},
        {"PrintScreen", XK_Print},
        {"ScrollLock", XK_Scroll_Lock},
        {"Pause", XK_Pause},
        {"ContextMenu", XK_Menu},
        {"AudioVolumeDown", 0x1008FF11},
        {"AudioVolumeUp", 0x1008FF13},
        {"AudioVolumeMute", 0x1008FF12},
        {"MediaPlayPause", 0x1008FF14},
        {"MediaStop", 0x1008FF15},
        {"MediaTrackNext", 0x1008FF17},
        {"MediaTrackPrevious", 0x1008FF16},
    };
    if (auto it = others.find(code); it != others.end()) {
        return it->second;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> keysym_name(std::string_view code) {
    const auto keysym = keysym_for(code);
    if (!keysym) {
        return std::nullopt;
    }
    const char* name = XKeysymToString(*keysym);
    if (name == nullptr) {
        return std::nullopt;
    }
    return std::string(name);
}

namespace {

// The four modifiers a hotkey can ask for; handle() drops the other state bits, so locks and mouse
// buttons do not affect a match.
constexpr unsigned kModifierMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

unsigned x_modifiers(std::uint8_t modifiers) {
    unsigned mask = 0;
    mask |= (modifiers & kModShift) != 0 ? ShiftMask : 0U;
    mask |= (modifiers & kModCtrl) != 0 ? ControlMask : 0U;
    mask |= (modifiers & kModAlt) != 0 ? Mod1Mask : 0U;
    mask |= (modifiers & kModSuper) != 0 ? Mod4Mask : 0U;
    return mask;
}

// The modifier bit Num Lock sets in this server's keymap (usually Mod2).
unsigned num_lock_mask(Display* display) {
    unsigned mask = 0;
    // 0 when no key carries Num Lock. Unused slots of the map hold 0 too, so the search below is
    // skipped in that case and Mod2 is assumed.
    const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(display);
    if (map == nullptr) {
        return Mod2Mask;
    }
    for (int mod = 0; mod < 8 && num_lock != 0; ++mod) {
        for (int k = 0; k < map->max_keypermod; ++k) {
            // The map is eight rows of max_keypermod key codes, in bit order from Shift. With 4
            // per row, a match at index 17 is in row 4, and 1 << 4 is Mod2Mask.
            if (map->modifiermap[mod * map->max_keypermod + k] == num_lock) {
                mask = 1U << mod;
            }
        }
    }
    XFreeModifiermap(map);
    return mask != 0 ? mask : Mod2Mask;
}

// Xlib reports a refused grab through its one process-wide error handler: ours stands in while a grab is
// tried, counting the refusals for our connection and passing the rest on.
Display* g_grabbing = nullptr;
bool g_refused = false;
XErrorHandler g_previous_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* error) {
    if (display == g_grabbing) {
        if (error->error_code == BadAccess) {
            g_refused = true;
        }
        return 0;
    }
    return g_previous_handler != nullptr ? g_previous_handler(display, error) : 0;
}

// One grabbed combination, as key code and X modifier bits, the form in which key events arrive.
// `down` is true from a reported press until its release is reported.
struct Registration {
    KeyCode keycode = 0;
    unsigned modifiers = 0;
    bool down = false;
};

}  // namespace

struct X11Hotkeys::State {
    Display* display = nullptr;
    Window root = 0;
    unsigned num_lock = 0;
    std::map<std::uint32_t, Registration> hotkeys;  // by id
    std::function<void(std::uint32_t, bool)> on_hotkey;
    GSource* source = nullptr;

    // The lock states a grab must cover, since X matches a passive grab's modifiers exactly. With
    // Num Lock on Mod2 these are 0, 2, 16 and 18.
    std::array<unsigned, 4> lock_variants() const { return {0U, LockMask, num_lock, LockMask | num_lock}; }

    void ungrab(const Registration& r, std::size_t variants) const {
        const auto locks = lock_variants();
        for (std::size_t i = 0; i < variants; ++i) {
            XUngrabKey(display, r.keycode, r.modifiers | locks[i], root);
        }
    }

    void handle(XEvent& event) {
        if (event.type == KeyPress) {
            const unsigned mods = event.xkey.state & kModifierMask;
            // No early exit: ids that share a combination all fire. The match is exact, so
            // Ctrl+Shift+K does not fire Ctrl+K, and `down` swallows repeated presses.
            for (auto& [id, r] : hotkeys) {
                if (r.keycode == event.xkey.keycode && r.modifiers == mods && !r.down) {
                    r.down = true;
                    on_hotkey(id, true);
                }
            }
        } else if (event.type == KeyRelease) {
            // Without detectable auto-repeat a held key sends release + press with the same time: not a
            // release.
            if (XPending(display) > 0) {
                XEvent next;
                XPeekEvent(display, &next);
                if (next.type == KeyPress && next.xkey.keycode == event.xkey.keycode &&
                    next.xkey.time == event.xkey.time) {
                    // Takes the paired press off the queue as well, so both are dropped and the
                    // hotkey stays down.
                    XNextEvent(display, &next);
                    return;
                }
            }
            // By key alone: the modifiers may have been let go first.
            for (auto& [id, r] : hotkeys) {
                if (r.keycode == event.xkey.keycode && r.down) {
                    r.down = false;
                    on_hotkey(id, false);
                }
            }
        }
    }
};

namespace {

// GLib allocates this block at the given size and sees only its start, so the GSource must stay
// the first member for the casts to hold.
struct XSource {
    GSource base;
    GPollFD poll_fd;
    X11Hotkeys::State* state;
};

gboolean x_prepare(GSource* source, gint* timeout) {
    *timeout = -1;
    // Events Xlib has already read into its own queue no longer make the socket readable, so the
    // queue is tested before sleeping; otherwise they would wait for the next traffic.
    return XPending(reinterpret_cast<XSource*>(source)->state->display) > 0 ? TRUE : FALSE;
}

gboolean x_check(GSource* source) {
    auto* self = reinterpret_cast<XSource*>(source);
    return (self->poll_fd.revents & G_IO_IN) != 0 || XPending(self->state->display) > 0 ? TRUE : FALSE;
}

gboolean x_dispatch(GSource* source, GSourceFunc, gpointer) {
    auto* state = reinterpret_cast<XSource*>(source)->state;
    while (XPending(state->display) > 0) {
        XEvent event;
        XNextEvent(state->display, &event);
        state->handle(event);
    }
    return G_SOURCE_CONTINUE;
}

GSourceFuncs kXSourceFuncs = {x_prepare, x_check, x_dispatch, nullptr, nullptr, nullptr};

}  // namespace

X11Hotkeys::X11Hotkeys(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<X11Hotkeys>, std::string> X11Hotkeys::open(
    std::function<void(std::uint32_t, bool)> on_hotkey) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return std::unexpected(std::string("não deu para abrir a tela do X11 para os atalhos globais"));
    }
    auto state = std::make_unique<State>();
    state->display = display;
    state->root = DefaultRootWindow(display);
    state->num_lock = num_lock_mask(display);
    state->on_hotkey = std::move(on_hotkey);
    Bool supported = False;
    // The answer is not consulted: handle() recognises a repeat pair itself if the server lacks
    // this mode.
    XkbSetDetectableAutoRepeat(display, True, &supported);

    GSource* source = g_source_new(&kXSourceFuncs, sizeof(XSource));
    auto* xs = reinterpret_cast<XSource*>(source);
    // The State lives on the heap, so this pointer stays good when the unique_ptr moves into the
    // X11Hotkeys below.
    xs->state = state.get();
    xs->poll_fd.fd = ConnectionNumber(display);
    xs->poll_fd.events = G_IO_IN;
    g_source_add_poll(source, &xs->poll_fd);
    g_source_set_name(source, "vesk-hotkeys");
    g_source_attach(source, nullptr);
    state->source = source;
    return std::unique_ptr<X11Hotkeys>(new X11Hotkeys(std::move(state)));
}

X11Hotkeys::~X11Hotkeys() {
    State& s = *state_;
    // The source goes first, as it points at the State and polls the connection's descriptor, both
    // of which end here.
    g_source_destroy(s.source);
    g_source_unref(s.source);
    for (const auto& [id, r] : s.hotkeys) {
        s.ungrab(r, 4);
    }
    XCloseDisplay(s.display);
}

std::expected<void, std::string> X11Hotkeys::register_hotkey(const Hotkey& hotkey) {
    State& s = *state_;
    if (s.hotkeys.contains(hotkey.id)) {
        return std::unexpected(fmt::format("HotKey already registered: {}", hotkey_text(hotkey)));
    }
    const auto keysym = keysym_for(hotkey.code);
    // Key code 0 stands for both failures: a name without a keysym and a keysym no key produces.
    const KeyCode keycode = keysym ? XKeysymToKeycode(s.display, *keysym) : KeyCode{0};
    if (keycode == 0) {
        return std::unexpected(fmt::format("Unable to register hotkey: {} (a tecla não existe neste teclado)",
                                           hotkey_text(hotkey)));
    }
    const Registration r{keycode, x_modifiers(hotkey.modifiers), false};
    const auto locks = s.lock_variants();
    // Flushes out errors of earlier requests, so they reach the previous handler and are not taken
    // for a refused grab.
    XSync(s.display, False);
    g_grabbing = s.display;
    g_refused = false;
    g_previous_handler = XSetErrorHandler(on_x_error);
    for (unsigned lock : locks) {
        XGrabKey(s.display, keycode, r.modifiers | lock, s.root, False, GrabModeAsync, GrabModeAsync);
    }
    // XGrabKey only queues a request; this waits until the server has dealt with all four, while
    // the handler is still in place.
    XSync(s.display, False);
    XSetErrorHandler(g_previous_handler);
    g_grabbing = nullptr;
    if (g_refused) {
        // Another program holds it (in at least one lock state): let go of the variants we may have got.
        s.ungrab(r, locks.size());
        XSync(s.display, False);
        return std::unexpected(fmt::format("Unable to register hotkey: {}", hotkey_text(hotkey)));
    }
    // Stored only once all four grabs hold, so handle() and the destructor see no refused
    // combination.
    s.hotkeys.emplace(hotkey.id, r);
    return {};
}

}  // namespace vesk::platform
