#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/app_log.h"
#include "platform/captions_window.h"
#include "platform/hotkey_service.h"
#include "platform/main_loop.h"
#include "platform/tray_icon.h"
#include "platform/tray_menu.h"
#include "platform/web_view_window.h"

namespace vesk::platform {

// The window-system side of the program: its loop, the tray icon with its menu, the global hotkeys,
// message boxes, the page windows and the desktop's file opener. Everything but the loop's post is used on
// the loop's thread; every handler given here runs there too.
class Desktop {
  public:
    virtual ~Desktop() = default;

    virtual MainLoopPtr loop() = 0;
    // The menu from its entries; `on_item` gets the tag of a chosen item.
    virtual std::expected<std::unique_ptr<TrayMenu>, std::string> build_menu(
        const std::vector<MenuEntry>& entries, std::function<void(std::uint32_t tag)> on_item) = 0;
    // The icon with its menu (right click) and a left click reported to `on_activate`.
    virtual std::expected<std::unique_ptr<TrayIcon>, std::string> create_tray(
        TrayMenu& menu, const std::string& tooltip, const RgbaImage& image,
        std::function<void()> on_activate) = 0;
    virtual std::expected<std::unique_ptr<HotkeyService>, std::string> create_hotkeys(
        std::function<void(std::uint32_t id, bool pressed)> on_hotkey) = 0;
    // A message for the user that never blocks the loop.
    virtual void show_message(const std::string& title, const std::string& text) = 0;
    // Hands a file to the desktop's opener without waiting for it.
    virtual void open_file(const std::filesystem::path& path) = 0;
    // A window showing one of the program's pages; without a window system, the error says why not.
    virtual std::expected<std::unique_ptr<WebViewWindow>, WebViewWindowError> open_web_view(
        WebViewWindowOptions options) = 0;
    // Opens captions windows the desktop draws itself; empty (the default) where the captions are the page
    // in a web view.
    virtual CaptionsWindowOpener captions_window_opener() { return {}; }
};

// The desktop when there is a display and a session bus, else the headless one (its log line says why).
// Call before any thread starts: the toolkit's start-up may touch the process environment.
std::unique_ptr<Desktop> make_desktop(const AppLogPtr& log);

}  // namespace vesk::platform
