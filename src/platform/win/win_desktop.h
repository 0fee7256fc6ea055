#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/desktop.h"
#include "platform/win/captions_window.h"
#include "platform/win/message_boxes.h"
#include "platform/win/window_loop.h"

namespace vesk::platform::win_backend {

// The Windows desktop: the loop on a hidden window's message queue, the icon in the notification area
// with a popup menu, hotkeys by RegisterHotKey, message boxes off the loop, and the shell's "open" for
// files and links.
class WinDesktop : public Desktop {
  public:
    // On the thread that will run the loop; the error says why there is no window.
    static std::expected<std::unique_ptr<WinDesktop>, std::string> create(AppLogPtr log);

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
    // The captions are a window of the desktop's own (no web view here).
    CaptionsWindowOpener captions_window_opener() override { return &open_native_captions_window; }

    WindowLoop& window_loop() const { return *loop_; }
    const MessageBoxes& message_boxes() const { return boxes_; }

  private:
    WinDesktop(std::shared_ptr<WindowLoop> loop, AppLogPtr log) : loop_(std::move(loop)), log_(std::move(log)) {}

    std::shared_ptr<WindowLoop> loop_;
    AppLogPtr log_;
    MessageBoxes boxes_;
};

// Why this process has no desktop to show windows on (a service's window station is not the user's);
// nothing when it has one.
std::optional<std::string> no_interactive_desktop();

}  // namespace vesk::platform::win_backend
