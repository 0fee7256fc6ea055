/*
 * Implements the desktop interface without a display: what needs no window system works, and the
 * rest fails with a text built from one stored reason. The loop really runs, messages are logged
 * and printed, and files go to the shared opener. The menu and the hotkey service are created but
 * inert, and the handlers passed in are discarded, while the tray icon and page windows are
 * refused at creation.
 */
#include "platform/headless/headless_desktop.h"

#include <cstdio>

#include <fmt/format.h>

#include "platform/desktop_opener.h"
#include "platform/headless/blocking_loop.h"

namespace vesk::platform {

namespace {

// Only the check marks exist, so the run can keep them as it would on a desktop.
class ModelMenu : public TrayMenu {
  public:
    void set_checked(std::uint32_t, bool) override {}
};

// Creating this service succeeds and the failure comes at registration, so the user's hint about
// the commands arrives once for each hotkey tried.
class NoHotkeys : public HotkeyService {
  public:
    explicit NoHotkeys(std::string why) : why_(std::move(why)) {}
    std::expected<void, std::string> register_hotkey(const Hotkey&) override {
        return std::unexpected(
            fmt::format("{}, não há atalhos globais (use falandro toggle / falandro mute)", why_));
    }

  private:
    std::string why_;
};

}  // namespace

HeadlessDesktop::HeadlessDesktop(AppLogPtr log, std::string why)
    : log_(std::move(log)), why_(std::move(why)), loop_(std::make_shared<BlockingLoop>()) {}

// Succeeds although nothing is shown, because create_tray takes a menu by reference and the caller
// needs one to get that far.
std::expected<std::unique_ptr<TrayMenu>, std::string> HeadlessDesktop::build_menu(
    const std::vector<MenuEntry>&, std::function<void(std::uint32_t)>) {
    return std::make_unique<ModelMenu>();
}

std::expected<std::unique_ptr<TrayIcon>, std::string> HeadlessDesktop::create_tray(TrayMenu&,
                                                                                   const std::string&,
                                                                                   const RgbaImage&,
                                                                                   std::function<void()>) {
    // With the reason "sem tela" this reads "sem tela, não há área de notificação".
    return std::unexpected(fmt::format("{}, não há área de notificação", why_));
}

std::expected<std::unique_ptr<HotkeyService>, std::string> HeadlessDesktop::create_hotkeys(
    std::function<void(std::uint32_t, bool)>) {
    return std::make_unique<NoHotkeys>(why_);
}

void HeadlessDesktop::show_message(const std::string& title, const std::string& text) {
    log_->line(fmt::format("{}: {}", title, text));
    const std::string out = fmt::format("{}: {}\n", title, text);
    std::fwrite(out.data(), 1, out.size(), stdout);
    // Standard output is fully buffered when it goes to a pipe or file; without the flush the
    // message could sit there unseen.
    std::fflush(stdout);
}

void HeadlessDesktop::open_file(const std::filesystem::path& path) {
    open_with_desktop(path);
}

std::expected<std::unique_ptr<WebViewWindow>, WebViewWindowError> HeadlessDesktop::open_web_view(
    WebViewWindowOptions) {
    return std::unexpected(WebViewWindowError{false, fmt::format("{}, não há janelas", why_)});
}

}  // namespace vesk::platform
