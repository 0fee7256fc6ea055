/*
 * Parses and registers one configured hotkey, turning either failure into a log warning so that a
 * bad shortcut does not stop the start.
 */
#include "app/ui/hotkey_setup.h"

#include <fmt/format.h>

#include "platform/hotkey.h"

namespace vesk::app {

HotkeyRegistration register_configured_hotkey(RunUi& ui, AppLog& log, const std::string& text,
                                              HotkeyRole role) {
    const bool mute = role == HotkeyRole::Mute;
    // Without an id no hotkey event can match, and the label sends the user to the menu instead.
    const HotkeyRegistration unused{std::nullopt, "o menu"};
    auto hotkey = platform::parse_hotkey(text);
    if (!hotkey) {
        log.line(mute ? fmt::format("aviso: atalho de emudecer inválido \"{}\": {}", text, hotkey.error())
                      : fmt::format("aviso: atalho inválido \"{}\": {}", text, hotkey.error()));
        return unused;
    }
    if (auto registered = ui.register_hotkey(*hotkey); !registered) {
        log.line(
            mute ? fmt::format("aviso: não deu para registrar o atalho de emudecer {}: {}", text,
                               registered.error())
                 : fmt::format("aviso: não deu para registrar o atalho {}: {}", text, registered.error()));
        return unused;
    }
    // The label is the text as configured, not a normalised form.
    return {hotkey->id, text};
}

}  // namespace vesk::app
