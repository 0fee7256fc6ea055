#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/ui/tray_model.h"
#include "platform/hotkey.h"

namespace vesk::app {

// The window-system side of a run, as the run loop drives it. Without a desktop there is no tray and no
// hotkeys; on a desktop the real icon, menu and hotkeys.
class RunUi {
  public:
    virtual ~RunUi() = default;

    // Builds the menu from its model; an error ends the start of the run.
    virtual std::expected<void, std::string> build_menu(const MenuModel& menu) = 0;
    // Creates the hotkey manager; an error ends the start of the run.
    virtual std::expected<void, std::string> create_hotkey_manager() = 0;
    // Registers a global hotkey; its presses come back as HotkeyEvents with its id.
    virtual std::expected<void, std::string> register_hotkey(const platform::Hotkey& hotkey) = 0;
    // Creates the tray icon (tooltip "Falandro", the off image); the run goes on without one on error.
    virtual std::expected<void, std::string> create_tray() = 0;
    virtual void refresh_tray(TrayIconState state, const std::string& tooltip) = 0;
    virtual void set_tooltip(const std::string& tooltip) = 0;
    virtual void set_checked(MenuItem item, bool checked) = 0;
    virtual void remove_tray() = 0;
    // Shows and raises the window that stands in for the tray icon where no panel shows it; false when
    // there is none (the icon is in a panel, or there is no desktop).
    virtual bool bring_forward() { return false; }
    virtual bool tray_in_window() const { return false; }
    // Opens a text file for the user to read (the log, the configuration, minutes).
    virtual void open_file(const std::filesystem::path& path) = 0;
    // A message for the user (a dialog that never blocks the loop; without a desktop, the log and standard
    // output).
    virtual void show_message(const std::string& title, const std::string& text) = 0;
};

}  // namespace vesk::app
