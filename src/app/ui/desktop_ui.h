#pragma once

#include <functional>
#include <memory>

#include "app/app_event.h"
#include "app/run_ui.h"
#include "platform/desktop.h"

namespace vesk::app {

// The run's window-system side on a platform desktop (or its headless stand-in): the menu from its model,
// the tray images and the hotkeys. Clicks, menu items and hotkeys are only posted to the loop as events.
class DesktopUi : public RunUi {
  public:
    DesktopUi(platform::Desktop& desktop, std::function<void(AppEvent)> post);
    ~DesktopUi() override;

    std::expected<void, std::string> build_menu(const MenuModel& menu) override;
    std::expected<void, std::string> create_hotkey_manager() override;
    std::expected<void, std::string> register_hotkey(const platform::Hotkey& hotkey) override;
    std::expected<void, std::string> create_tray() override;
    void refresh_tray(TrayIconState state, const std::string& tooltip) override;
    void set_tooltip(const std::string& tooltip) override;
    void set_checked(MenuItem item, bool checked) override;
    void remove_tray() override;
    bool bring_forward() override;
    bool tray_in_window() const override;
    void open_file(const std::filesystem::path& path) override;
    void show_message(const std::string& title, const std::string& text) override;

  private:
    platform::Desktop& desktop_;
    std::function<void(AppEvent)> post_;
    std::unique_ptr<platform::TrayMenu> menu_;
    std::unique_ptr<platform::TrayIcon> tray_;
    std::unique_ptr<platform::HotkeyService> hotkeys_;
};

// The platform menu's entries for the model, in the menu's order with its separators and submenus; each
// item's tag is its MenuItem.
std::vector<platform::MenuEntry> menu_entries(const MenuModel& menu);

}  // namespace vesk::app
