#include "app/headless_ui.h"

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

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
    // The path is one argument of its own: nothing in it is read by a shell.
    const std::string program = "xdg-open";
    std::string argument = path.string();
    char* argv[] = {const_cast<char*>(program.c_str()), argument.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) == 0) {
        // xdg-open hands the file to the desktop and returns at once.
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

}  // namespace vesk::app
