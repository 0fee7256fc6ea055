/*
 * Keeps the program's menu within reach, as a panel icon or as a control window, and switches when
 * the watcher's name appears on the bus or leaves it. place() tries the icon and falls back to
 * show_window(); the watcher callbacks call them again later. The image and tooltip are stored
 * here so that whichever is created next starts with the current ones.
 */
#include "platform/linux/tray_or_window.h"

#include <gio/gio.h>

#include <fmt/format.h>

namespace vesk::platform {

namespace {
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
}  // namespace

TrayOrWindow::TrayOrWindow(GDBusConnection* bus, DbusMenu& menu, std::string tooltip, RgbaImage image,
                           std::function<void()> on_activate, AppLogPtr log)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      menu_(menu),
      tooltip_(std::move(tooltip)),
      image_(std::move(image)),
      on_activate_(std::move(on_activate)),
      log_(std::move(log)) {
    // The lambda holds this, so the destructor has to clear the listener before the object goes.
    menu_.set_check_listener([this](std::uint32_t tag, bool checked) {
        if (window_) {
            window_->set_checked(tag, checked);
        }
    });
    // Done before the watch starts, so an icon or a window exists without waiting for the first
    // callback.
    place(nullptr);
    // The first call tells the state just found; later ones, a panel that starts, restarts or quits.
    watch_id_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               &TrayOrWindow::watcher_appeared,
                                               &TrayOrWindow::watcher_vanished, this, nullptr);
}

TrayOrWindow::~TrayOrWindow() {
    // The watch ends first, because its callbacks use this and could create an icon or window
    // during teardown.
    g_bus_unwatch_name(watch_id_);
    menu_.set_check_listener(nullptr);
    tray_.reset();
    window_.reset();
    g_object_unref(bus_);
}

void TrayOrWindow::place(const char* why) {
    auto tray = SniTray::create(bus_, DbusMenu::kObjectPath, tooltip_, image_, on_activate_);
    if (!tray) {
        show_window(tray.error());
        return;
    }
    tray_ = std::move(*tray);
    // The window closes only once the icon exists; a refused icon leaves it open.
    if (window_) {
        window_.reset();
        log_->line(fmt::format("{}: ícone na bandeja, janela do Falandro fechada",
                               why != nullptr ? why : "área de notificação"));
    }
}

void TrayOrWindow::show_window(const std::string& reason) {
    // The first watcher callback can repeat what the constructor found, so an open window is kept
    // and nothing is logged twice.
    if (window_) {
        return;
    }
    window_ =
        std::make_unique<ControlWindow>(menu_.entries(), [this](std::uint32_t tag) { menu_.choose(tag); });
    window_->set_status(tooltip_);
    window_->set_image(image_);
    window_->present();
    log_->line(fmt::format("sem ícone na bandeja ({}): o menu está na janela do Falandro", reason));
}

void TrayOrWindow::watcher_appeared(GDBusConnection*, const char*, const char*, void* self) {
    auto* t = static_cast<TrayOrWindow*>(self);
    // An icon made by the constructor is kept when the first callback reports the same panel.
    if (!t->tray_) {
        t->place("área de notificação apareceu");
    }
}

void TrayOrWindow::watcher_vanished(GDBusConnection*, const char*, void* self) {
    auto* t = static_cast<TrayOrWindow*>(self);
    // The icon went with the panel; the menu must stay within reach.
    t->tray_.reset();
    t->show_window("a área de notificação saiu do barramento de sessão");
}

void TrayOrWindow::set_image(const RgbaImage& image) {
    image_ = image;
    if (tray_) {
        tray_->set_image(image);
    }
    if (window_) {
        window_->set_image(image);
    }
}

void TrayOrWindow::set_tooltip(const std::string& text) {
    tooltip_ = text;
    if (tray_) {
        tray_->set_tooltip(text);
    }
    if (window_) {
        window_->set_status(text);
    }
}

bool TrayOrWindow::bring_forward() {
    if (!window_) {
        return false;
    }
    window_->present();
    return true;
}

}  // namespace vesk::platform
