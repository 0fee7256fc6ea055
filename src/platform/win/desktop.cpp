#include "platform/desktop.h"

#include <fmt/format.h>

#include "platform/headless/headless_desktop.h"
#include "platform/win/win_desktop.h"

namespace vesk::platform {

std::unique_ptr<Desktop> make_desktop(const AppLogPtr& log) {
    if (const auto why = win_backend::no_interactive_desktop()) {
        log->line(fmt::format("aviso: {}; seguindo sem ícone e sem atalhos", *why));
        return std::make_unique<HeadlessDesktop>(log, "sem área de trabalho");
    }
    auto desktop = win_backend::WinDesktop::create(log);
    if (!desktop) {
        log->line(fmt::format("aviso: {}; seguindo sem ícone e sem atalhos", desktop.error()));
        return std::make_unique<HeadlessDesktop>(log, "sem janela");
    }
    return std::move(*desktop);
}

}  // namespace vesk::platform
