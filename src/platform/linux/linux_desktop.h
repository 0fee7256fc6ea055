#pragma once

#include <memory>
#include <string>

#include "platform/desktop.h"

typedef struct _GDBusConnection GDBusConnection;

namespace vesk::platform {

// The Linux desktop: GTK's main loop, the tray as a StatusNotifierItem with a dbusmenu menu (a window with
// the same menu while no panel shows it), hotkeys by X11 key grabs (the portal on Wayland) and GTK message
// dialogs.
class LinuxDesktop : public Desktop {
  public:
    // Takes a reference to the session bus connection.
    LinuxDesktop(GDBusConnection* bus, bool wayland, AppLogPtr log);
    ~LinuxDesktop() override;
    LinuxDesktop(const LinuxDesktop&) = delete;
    LinuxDesktop& operator=(const LinuxDesktop&) = delete;

    MainLoopPtr loop() override { return loop_; }
    std::expected<std::unique_ptr<TrayMenu>, std::string> build_menu(
        const std::vector<MenuEntry>& entries, std::function<void(std::uint32_t tag)> on_item) override;
    std::expected<std::unique_ptr<TrayIcon>, std::string> create_tray(
        TrayMenu& menu, const std::string& tooltip, const RgbaImage& image,
        std::function<void()> on_activate) override;
    std::expected<std::unique_ptr<HotkeyService>, std::string> create_hotkeys(
        std::function<void(std::uint32_t id, bool pressed)> on_hotkey) override;
    void show_message(const std::string& title, const std::string& text) override;
    void open_file(const std::filesystem::path& path) override;
    std::expected<std::unique_ptr<WebViewWindow>, WebViewWindowError> open_web_view(
        WebViewWindowOptions options) override;

  private:
    GDBusConnection* bus_;
    bool wayland_;
    AppLogPtr log_;
    MainLoopPtr loop_;
    bool above_refusal_logged_ = false;  // said once a run
};

}  // namespace vesk::platform
