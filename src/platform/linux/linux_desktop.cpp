/*
 * Decides which desktop the process gets and builds that desktop's services. make_desktop checks
 * the display variables, GTK and the session bus in that order and falls back to a headless
 * desktop at the first one lacking. A LinuxDesktop therefore starts with GTK initialised and a
 * live bus connection, which it shares with the tray and the portal hotkeys. The Wayland flag
 * found at start-up is fixed for the object's life and picks the hotkey backend.
 */
#include "platform/linux/linux_desktop.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <fmt/format.h>

#include "common/env.h"
#include "platform/desktop_opener.h"
#include "platform/headless/headless_desktop.h"
#include "platform/linux/dbus_menu.h"
#include "platform/linux/glib_loop.h"
#include "platform/linux/portal_hotkeys.h"
#include "platform/linux/tray_or_window.h"
#include "platform/linux/wayland_overlay.h"
#include "platform/linux/x11_hotkeys.h"

namespace vesk::platform {

namespace {

// A Wayland session gives no program a global grab: without the desktop portal's global shortcuts, only
// the desktop's own shortcuts can run our commands.
class RefusedHotkeys : public HotkeyService {
  public:
    // Creating the service succeeds and each registration fails, so the user is told about every
    // combination by name.
    std::expected<void, std::string> register_hotkey(const Hotkey& hotkey) override {
        return std::unexpected(fmt::format(
            "Unable to register hotkey: {} (sessão Wayland: ligue um atalho do sistema a falandro toggle / "
            "falandro mute)",
            hotkey_text(hotkey)));
    }
};

// A variable set to an empty string counts as unset.
bool nonblank(const char* name) {
    const auto value = env::get(name);
    return value && !value->empty();
}

}  // namespace

// The connection gets a reference of its own, so the caller may drop its reference right after
// construction, as make_desktop does.
LinuxDesktop::LinuxDesktop(GDBusConnection* bus, bool wayland, AppLogPtr log)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      wayland_(wayland),
      log_(std::move(log)),
      loop_(std::make_shared<GlibLoop>()) {}

LinuxDesktop::~LinuxDesktop() {
    g_object_unref(bus_);
}

std::expected<std::unique_ptr<TrayMenu>, std::string> LinuxDesktop::build_menu(
    const std::vector<MenuEntry>& entries, std::function<void(std::uint32_t)> on_item) {
    return std::make_unique<DbusMenu>(entries, std::move(on_item));
}

std::expected<std::unique_ptr<TrayIcon>, std::string> LinuxDesktop::create_tray(
    TrayMenu& menu, const std::string& tooltip, const RgbaImage& image, std::function<void()> on_activate) {
    // The tray needs the concrete menu; one of another kind casts to null and is refused here.
    auto* dbus_menu = dynamic_cast<DbusMenu*>(&menu);
    if (dbus_menu == nullptr) {
        return std::unexpected(std::string("menu de outra área de trabalho"));
    }
    return std::make_unique<TrayOrWindow>(bus_, *dbus_menu, tooltip, image, std::move(on_activate), log_);
}

std::expected<std::unique_ptr<HotkeyService>, std::string> LinuxDesktop::create_hotkeys(
    std::function<void(std::uint32_t, bool)> on_hotkey) {
    if (wayland_) {
        // The portal's error is not passed on: when it cannot be opened, RefusedHotkeys takes its
        // place, so on Wayland the caller gets a service either way. The handler is copied, not
        // moved.
        if (auto portal = PortalHotkeys::open(bus_, on_hotkey)) {
            return std::unique_ptr<HotkeyService>(std::move(*portal));
        }
        return std::make_unique<RefusedHotkeys>();
    }
    auto hotkeys = X11Hotkeys::open(std::move(on_hotkey));
    if (!hotkeys) {
        return std::unexpected(hotkeys.error());
    }
    return std::unique_ptr<HotkeyService>(std::move(*hotkeys));
}

void LinuxDesktop::show_message(const std::string& title, const std::string& text) {
    // Not run modally: the dialog lives on the loop like any window and closes itself on its button.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                               GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    // The signal also fires when the window manager closes the dialog, so both ways of dismissing
    // it destroy the widget.
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show_all(dialog);
}

void LinuxDesktop::open_file(const std::filesystem::path& path) {
    open_with_desktop(path);
}

std::expected<std::unique_ptr<WebViewWindow>, WebViewWindowError> LinuxDesktop::open_web_view(
    WebViewWindowOptions options) {
    // Copied first, because options is moved from before the note needs the title.
    const std::string title = options.title;
    auto window = WebViewWindow::open(std::move(options));
    if (window && (*window)->above_refused() && !above_refusal_logged_) {
        log_->line(not_kept_above_note(title));
        above_refusal_logged_ = true;
    }
    return window;
}

std::unique_ptr<Desktop> make_desktop(const AppLogPtr& log) {
    // Wayland wins when both variables are set, as in a session with XWayland: DISPLAY=:0 with
    // WAYLAND_DISPLAY=wayland-0 gives portal hotkeys, not X11 grabs.
    const bool wayland = nonblank("WAYLAND_DISPLAY");
    if (!nonblank("DISPLAY") && !wayland) {
        return std::make_unique<HeadlessDesktop>(log, "sem tela");
    }
    // Unlike gtk_init, this returns when the display cannot be opened instead of ending the
    // process, which leaves room for the fallback.
    if (gtk_init_check(nullptr, nullptr) == FALSE) {
        log->line("aviso: a tela não abriu; seguindo sem ícone e sem atalhos");
        return std::make_unique<HeadlessDesktop>(log, "sem tela");
    }
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        log->line(
            fmt::format("aviso: sem o barramento de sessão do D-Bus ({}); seguindo sem ícone e sem atalhos",
                        error != nullptr ? error->message : "?"));
        if (error != nullptr) {
            g_error_free(error);
        }
        return std::make_unique<HeadlessDesktop>(log, "sem barramento de sessão");
    }
    auto desktop = std::make_unique<LinuxDesktop>(bus, wayland, log);
    // Gives back the reference from g_bus_get_sync; the desktop now holds its own.
    g_object_unref(bus);
    return desktop;
}

}  // namespace vesk::platform
