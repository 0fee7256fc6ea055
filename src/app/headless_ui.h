#pragma once

#include "app/run_ui.h"

namespace vesk::app {

// The run without a window system: no tray icon, no global hotkeys; the menu exists only as its model, and
// the signals and the "toggle"/"mute" commands stand in for clicks and hotkeys.
class HeadlessUi : public RunUi {
  public:
    std::expected<void, std::string> build_menu(const MenuModel& menu) override;
    std::expected<std::uint32_t, std::string> register_hotkey(const std::string& text) override;
    std::expected<void, std::string> create_tray() override;
    void refresh_tray(TrayIconState state, const std::string& tooltip) override;
    void set_tooltip(const std::string& tooltip) override;
    void set_checked(MenuItem item, bool checked) override;
    void remove_tray() override;
    void open_file(const std::filesystem::path& path) override;

    const MenuModel& menu() const { return menu_; }

  private:
    MenuModel menu_;
};

}  // namespace vesk::app
