/*
 * Derives what the tray and its menu show from plain values, and applies menu choices to the
 * configuration, without touching a window system. The icon state is decided in one place and the
 * tooltip follows it, so image and text agree when given the same inputs. The menu model is a
 * snapshot: changing the configuration afterwards does not update it.
 */
#include "app/ui/tray_model.h"

#include <fmt/format.h>

#include "common/text.h"

namespace vesk::app {

namespace {

// The first `count` characters (code points), never cutting one in half.
std::string_view first_chars(std::string_view s, std::size_t count) {
    // decode_utf8 advances i by a whole character, so the cut falls between characters: two
    // characters of "não" are three bytes, "nã". A shorter text is returned whole.
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < s.size(); ++n) {
        bool valid = true;
        text::decode_utf8(s, i, valid);
    }
    return s.substr(0, i);
}

}  // namespace

// A notice wins over translating, so an error shows even while translation is on.
TrayIconState tray_state(bool translating, const std::optional<std::string>& notice) {
    if (notice) {
        return TrayIconState::TrayAlert;
    }
    return translating ? TrayIconState::TrayOn : TrayIconState::TrayOff;
}

std::string tray_tooltip(bool translating, const std::optional<std::string>& notice,
                         std::string_view direction_label, std::string_view hotkey_label) {
    switch (tray_state(translating, notice)) {
        case TrayIconState::TrayAlert:
            // The alert state implies that notice has a value, so it can be dereferenced here.
            return fmt::format("Falandro — erro: {}", first_chars(*notice, 90));
        case TrayIconState::TrayOn:
            return fmt::format("Falandro — tradução LIGADA {}\nClique ou {} para desligar", direction_label,
                               hotkey_label);
        case TrayIconState::TrayOff:
            return fmt::format("Falandro — tradução desligada (voz original)\nClique ou {} para ligar",
                               hotkey_label);
    }
    return {};
}

std::string direction_label(bool outbound_runs, bool inbound_runs, std::string_view my_language,
                            std::string_view target_language) {
    // Without the outbound direction the inbound flag is not consulted.
    if (!outbound_runs) {
        return fmt::format("ouvindo → {}", my_language);
    }
    if (inbound_runs) {
        return fmt::format("{} ⇄ {}", my_language, target_language);
    }
    return fmt::format("→ {}", target_language);
}

MenuModel build_menu_model(const MenuInputs& in) {
    MenuModel menu;
    // Both helpers fill the slot of their item, so the order of the calls below does not affect
    // the menu's order.
    const auto check = [&](MenuItem item, std::string label, bool checked, bool enabled = true) {
        menu[item] = MenuItemState{std::move(label), true, checked, enabled};
    };
    const auto plain = [&](MenuItem item, std::string label, bool enabled = true) {
        menu[item] = MenuItemState{std::move(label), false, false, enabled};
    };
    check(MenuItem::Translate, fmt::format("Traduzir ({})", in.hotkey_label), in.translating);
    // Starts unchecked in each model, and is disabled when there is no outbound voice to mute.
    check(MenuItem::Mute, fmt::format("Emudecer a saída ({})", in.mute_hotkey_label), false,
          in.outbound_runs);
    // The two profiles test the same flag in opposite senses, so exactly one is checked; the modes
    // likewise compare one value.
    check(MenuItem::ProfileInterview, "Entrevista (qualidade máxima)", !in.economy);
    check(MenuItem::ProfileEveryday, "Dia a dia (econômico)", in.economy);
    check(MenuItem::ModeConversation, "Conversa", in.mode == DirectionMode::Conversation);
    check(MenuItem::ModeSpeak, "Só falar (vídeo, apresentação)", in.mode == DirectionMode::SpeakOnly);
    check(MenuItem::ModeListen, "Só ouvir (aula, palestra)", in.mode == DirectionMode::ListenOnly);
    check(MenuItem::Captions, "Legendas ao vivo", in.captions);
    // Needs both an outbound direction to test and known headphones to play it on.
    plain(MenuItem::Test, "Testar a tradução (ouvir no fone, 10 s)", in.outbound_runs && in.headphones_known);
    plain(MenuItem::Minutes, "Gerar ata da última reunião");
    plain(MenuItem::Settings, "Abrir configuração");
    plain(MenuItem::Log, "Abrir log");
    plain(MenuItem::Quit, "Sair");
    return menu;
}

bool apply_menu_change(MenuItem item, Config& config) {
    switch (item) {
        case MenuItem::ProfileInterview:
            config.economy = false;
            return true;
        case MenuItem::ProfileEveryday:
            config.economy = true;
            return true;
        case MenuItem::ModeConversation:
            // Sets both fields because hearing the other side also needs translate_incoming, which
            // may have been off. Speak-only leaves that field alone, keeping the user's value for
            // later.
            config.directions = "both";
            config.translate_incoming = true;
            return true;
        case MenuItem::ModeSpeak:
            config.directions = "speak";
            return true;
        case MenuItem::ModeListen:
            config.directions = "listen";
            config.translate_incoming = true;
            return true;
        // False tells the caller that the configuration is unchanged and the item has to be
        // handled in another way.
        default:
            return false;
    }
}

}  // namespace vesk::app
