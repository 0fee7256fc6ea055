#include "platform/win/win_desktop.h"

#include "platform/desktop_opener.h"
#include "platform/win/browser_page.h"
#include "platform/win/notify_icon.h"
#include "platform/win/popup_menu.h"
#include "platform/win/win_hotkeys.h"

namespace vesk::platform::win_backend {

std::expected<std::unique_ptr<WinDesktop>, std::string> WinDesktop::create(AppLogPtr log) {
    auto loop = WindowLoop::create();
    if (!loop) {
        return std::unexpected(loop.error());
    }
    return std::unique_ptr<WinDesktop>(new WinDesktop(std::move(*loop), std::move(log)));
}

std::expected<std::unique_ptr<TrayMenu>, std::string> WinDesktop::build_menu(
    const std::vector<MenuEntry>& entries, std::function<void(std::uint32_t)> on_item) {
    auto menu = PopupMenu::create(*loop_, entries, std::move(on_item));
    if (!menu) {
        return std::unexpected(menu.error());
    }
    return std::unique_ptr<TrayMenu>(std::move(*menu));
}

std::expected<std::unique_ptr<TrayIcon>, std::string> WinDesktop::create_tray(TrayMenu& menu,
                                                                             const std::string& tooltip,
                                                                             const RgbaImage& image,
                                                                             std::function<void()> on_activate) {
    auto* popup = dynamic_cast<PopupMenu*>(&menu);
    if (popup == nullptr) {
        return std::unexpected(std::string("menu de outra área de trabalho"));
    }
    auto icon = NotifyIcon::create(*loop_, *popup, tooltip, image, std::move(on_activate));
    if (!icon) {
        return std::unexpected(icon.error());
    }
    return std::unique_ptr<TrayIcon>(std::move(*icon));
}

std::expected<std::unique_ptr<HotkeyService>, std::string> WinDesktop::create_hotkeys(
    std::function<void(std::uint32_t, bool)> on_hotkey) {
    return std::make_unique<WinHotkeys>(*loop_, std::move(on_hotkey));
}

void WinDesktop::show_message(const std::string& title, const std::string& text) {
    boxes_.show(title, text);
}

void WinDesktop::open_file(const std::filesystem::path& path) {
    open_with_desktop(path);
}

std::expected<std::unique_ptr<WebViewWindow>, WebViewWindowError> WinDesktop::open_web_view(
    WebViewWindowOptions options) {
    return open_browser_page(std::move(options), loop_);
}

std::optional<std::string> no_interactive_desktop() {
    HWINSTA station = ::GetProcessWindowStation();
    if (station == nullptr) {
        return std::string("o processo não tem estação de janelas");
    }
    USEROBJECTFLAGS flags{};
    if (::GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr) &&
        (flags.dwFlags & WSF_VISIBLE) == 0) {
        return std::string("a estação de janelas deste processo não é a do usuário (um serviço?)");
    }
    return std::nullopt;
}

}  // namespace vesk::platform::win_backend
