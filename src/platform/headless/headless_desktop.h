#pragma once

#include <string>

#include "platform/desktop.h"

namespace vesk::platform {

// The program without a window system: a blocking loop, no tray icon, no global hotkeys (the signals and
// the "toggle"/"mute" commands stand in for them), messages in the log and on standard output.
class HeadlessDesktop : public Desktop {
  public:
    // `why` completes the texts that say what is missing ("sem tela", ...).
    HeadlessDesktop(AppLogPtr log, std::string why);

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
    AppLogPtr log_;
    std::string why_;
    MainLoopPtr loop_;
};

}  // namespace vesk::platform
