#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/app_log.h"
#include "platform/linux/control_window.h"
#include "platform/linux/dbus_menu.h"
#include "platform/linux/sni_tray.h"
#include "platform/tray_icon.h"

typedef struct _GDBusConnection GDBusConnection;

namespace vesk::platform {

// The icon in a panel when one is on the session bus (its StatusNotifierWatcher), else the control window
// with the same menu; it follows the panel as it comes and goes during the run. Lives on the loop's thread.
class TrayOrWindow : public TrayIcon {
  public:
    TrayOrWindow(GDBusConnection* bus, DbusMenu& menu, std::string tooltip, RgbaImage image,
                 std::function<void()> on_activate, AppLogPtr log);
    ~TrayOrWindow() override;
    TrayOrWindow(const TrayOrWindow&) = delete;
    TrayOrWindow& operator=(const TrayOrWindow&) = delete;

    void set_image(const RgbaImage& image) override;
    void set_tooltip(const std::string& text) override;
    bool bring_forward() override;
    bool in_window() const override { return window_ != nullptr; }

    // For tests: the window while no panel shows the icon.
    ControlWindow* window() const { return window_.get(); }
    bool in_panel() const { return tray_ != nullptr; }

  private:
    // Tries the panel; without one (or when it refuses the icon), the window. `why` opens the log line.
    void place(const char* why);
    void show_window(const std::string& reason);
    static void watcher_appeared(GDBusConnection*, const char*, const char*, void* self);
    static void watcher_vanished(GDBusConnection*, const char*, void* self);

    GDBusConnection* bus_;
    DbusMenu& menu_;
    std::string tooltip_;
    RgbaImage image_;
    std::function<void()> on_activate_;
    AppLogPtr log_;
    std::unique_ptr<SniTray> tray_;
    std::unique_ptr<ControlWindow> window_;
    unsigned watch_id_ = 0;
};

}  // namespace vesk::platform
