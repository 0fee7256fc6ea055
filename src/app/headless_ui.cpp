#include "app/headless_ui.h"

#include <sys/wait.h>

#include <thread>

#include "platform/spawn.h"

namespace vesk::app {

std::expected<void, std::string> HeadlessUi::build_menu(const MenuModel& menu) {
    menu_ = menu;
    return {};
}

std::expected<std::uint32_t, std::string> HeadlessUi::register_hotkey(const std::string&) {
    return std::unexpected(
        std::string("sem tela, não há atalhos globais (use falandro toggle / falandro mute)"));
}

std::expected<void, std::string> HeadlessUi::create_tray() {
    return std::unexpected(std::string("sem tela, não há área de notificação"));
}

void HeadlessUi::refresh_tray(TrayIconState, const std::string&) {}

void HeadlessUi::set_tooltip(const std::string&) {}

void HeadlessUi::set_checked(MenuItem item, bool checked) {
    menu_[item].checked = checked;
}

void HeadlessUi::remove_tray() {}

void HeadlessUi::open_file(const std::filesystem::path& path) {
    // xdg-open hands the file to the desktop; some openers stay until their window closes, so the loop
    // never waits for it: a thread of its own reaps it.
    if (auto pid = platform::spawn_program("xdg-open", {path.string()}); pid) {
        std::thread([child = *pid] {
            int status = 0;
            ::waitpid(child, &status, 0);
        }).detach();
    }
}

}  // namespace vesk::app
