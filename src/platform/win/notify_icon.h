#pragma once

#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rgba_image.h"
#include "platform/tray_icon.h"
#include "platform/win/popup_menu.h"
#include "platform/win/window_loop.h"

namespace vesk::platform::win_backend {

// The shell keeps at most this many UTF-16 units of a tooltip (its buffer, less the terminating null).
inline constexpr std::size_t kTooltipUnits = 127;

// A tooltip as the notification area takes it: cut to what fits, with "…" where it was cut, never inside
// a character.
std::wstring tooltip_text(std::string_view utf8);

// What a message from the notification area asks for. `version4` says whether the shell took the current
// protocol (the event in the low word), else the event is the whole value.
enum class TrayClick : std::uint8_t { None, Activate, Menu };
TrayClick tray_click(bool version4, LPARAM event);

// A 32-bit icon with the image's own alpha; null when the image is empty or inconsistent.
HICON icon_from_rgba(const RgbaImage& image);

// The icon in the Windows notification area, on the loop's hidden window: a left click reports
// `on_activate`, a right click (or the keyboard's menu key) opens the menu. When Explorer starts again it
// has forgotten every icon; ours is added back.
class NotifyIcon : public TrayIcon {
  public:
    static std::expected<std::unique_ptr<NotifyIcon>, std::string> create(WindowLoop& loop, PopupMenu& menu,
                                                                           const std::string& tooltip,
                                                                           const RgbaImage& image,
                                                                           std::function<void()> on_activate);
    ~NotifyIcon() override;
    NotifyIcon(const NotifyIcon&) = delete;
    NotifyIcon& operator=(const NotifyIcon&) = delete;

    void set_image(const RgbaImage& image) override;
    void set_tooltip(const std::string& text) override;

    // The shell's key of the icon: the window and this number.
    UINT id() const { return id_; }
    // The message the shell sends to the window for the icon's clicks.
    static constexpr UINT kCallbackMessage = WM_APP + 2;

  private:
    NotifyIcon(WindowLoop& loop, PopupMenu& menu, std::function<void()> on_activate);
    NOTIFYICONDATAW data(UINT flags) const;
    bool add();
    bool handle(UINT message, WPARAM wparam, LPARAM lparam);

    WindowLoop& loop_;
    PopupMenu& menu_;
    std::function<void()> on_activate_;
    UINT id_ = 0;
    HICON icon_ = nullptr;
    std::vector<std::uint8_t> pixels_;  // of the image shown
    int width_ = 0;
    std::wstring tooltip_;
    bool version4_ = false;
    std::uint32_t handler_ = 0;
};

}  // namespace vesk::platform::win_backend
