/*
 * Turns text such as "Ctrl+Shift+K" into modifier bits, one key code and a numeric id, and writes
 * a hotkey back as text. Parsing splits the text at "+", upper-cases each token and tries it first
 * as a modifier, then as a key, going through the short forms to the key list. The id combines the
 * modifiers with the key's place in that list, so different spellings of one combination get the
 * same id, and reordering the list changes ids.
 */
#include "platform/hotkey.h"

#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"

namespace vesk::platform {

namespace {

// Every main key the parser knows, by its `code` value; a key's id part is its index here plus one.
const std::vector<std::string>& key_codes() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid. The order of the loops fixes the indexes: letters take 0 to 25, digits 26 to
    // 35, F1 to F24 36 to 59, numpad digits 60 to 69, and the named keys start at 70 with
    // Backquote. A key added anywhere but at the end shifts the ids of those after it.
    static const std::vector<std::string> codes = [] {
        std::vector<std::string> c;
        for (char l = 'A'; l <= 'Z'; ++l) {
            c.push_back(fmt::format("Key{}", l));
        }
        for (int d = 0; d <= 9; ++d) {
            c.push_back(fmt::format("Digit{}", d));
        }
        for (int f = 1; f <= 24; ++f) {
            c.push_back(fmt::format("F{}", f));
        }
        for (int n = 0; n <= 9; ++n) {
            c.push_back(fmt::format("Numpad{}", n));
        }
        for (const char* name : {
                 "Backquote",
                 "Backslash",
                 "BracketLeft",
                 "BracketRight",
                 "Comma",
                 "Equal",
                 "Minus",
                 "Period",
                 "Quote",
                 "Semicolon",
                 "Slash",
                 "IntlBackslash",
                 "Backspace",
                 "CapsLock",
                 "Enter",
                 "Space",
                 "Tab",
                 "Delete",
                 "End",
                 "Home",
                 "Insert",
                 "PageDown",
                 "PageUp",
                 "ArrowDown",
                 "ArrowLeft",
                 "ArrowRight",
                 "ArrowUp",
                 "NumLock",
                 "NumpadAdd",
                 "NumpadDecimal",
                 "NumpadDivide",
                 "NumpadEnter",
                 "NumpadEqual",
                 "NumpadMultiply",
                 "NumpadSubtract",
                 "Escape",
                 "PrintScreen",
                 "ScrollLock",
                 "Pause",
                 "ContextMenu",
                 "AudioVolumeDown",
                 "AudioVolumeUp",
                 "AudioVolumeMute",
                 "MediaPlayPause",
                 "MediaStop",
                 "MediaTrackNext",
                 "MediaTrackPrevious",
             }) {
            c.emplace_back(name);
        }
        return c;
    }();
    return codes;
}

// Changes only a to z, whatever the locale; other bytes, such as those of accented letters, pass
// through as they are.
std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& ch : out) {
        if (ch >= 'a' && ch <= 'z') {
            ch = static_cast<char>(ch - 'a' + 'A');
        }
    }
    return out;
}

// Expects upper-cased text. Nothing means the token is not a modifier, and the parser then tries
// it as a key.
std::optional<std::uint8_t> modifier(const std::string& upper) {
    if (upper == "ALT" || upper == "OPTION") {
        return kModAlt;
    }
    // The "command or control" forms mean Ctrl here, while plain CMD or COMMAND below means Super.
    if (upper == "CTRL" || upper == "CONTROL" || upper == "CMDORCTRL" || upper == "CMDORCONTROL" ||
        upper == "COMMANDORCTRL" || upper == "COMMANDORCONTROL") {
        return kModCtrl;
    }
    if (upper == "SHIFT") {
        return kModShift;
    }
    if (upper == "SUPER" || upper == "META" || upper == "CMD" || upper == "COMMAND") {
        return kModSuper;
    }
    return std::nullopt;
}

// Short and symbol forms, upper-cased, and the code they stand for.
struct Alias {
    std::string_view name;
    std::string_view code;
};
// Names must be in upper case, since they are compared with the upper-cased token, and each code
// must match an entry of key_codes() or the alias finds nothing. Full code names need no alias.
constexpr std::array kAliases = {
    Alias{"`", "Backquote"},
    Alias{"\\", "Backslash"},
    Alias{"[", "BracketLeft"},
    Alias{"]", "BracketRight"},
    Alias{",", "Comma"},
    Alias{"=", "Equal"},
    // The key that carries "+" on most layouts ("+" itself separates the tokens).
    Alias{"PLUS", "Equal"},
    Alias{"-", "Minus"},
    Alias{"MINUS", "Minus"},
    Alias{".", "Period"},
    Alias{"'", "Quote"},
    Alias{";", "Semicolon"},
    Alias{"/", "Slash"},
    Alias{"ESC", "Escape"},
    Alias{"RETURN", "Enter"},
    Alias{"DEL", "Delete"},
    Alias{"INS", "Insert"},
    Alias{"PGUP", "PageUp"},
    Alias{"PGDN", "PageDown"},
    Alias{"UP", "ArrowUp"},
    Alias{"DOWN", "ArrowDown"},
    Alias{"LEFT", "ArrowLeft"},
    Alias{"RIGHT", "ArrowRight"},
    Alias{"PAUSEBREAK", "Pause"},
    Alias{"PRTSC", "PrintScreen"},
    Alias{"NUMADD", "NumpadAdd"},
    Alias{"NUMPADPLUS", "NumpadAdd"},
    Alias{"NUMPLUS", "NumpadAdd"},
    Alias{"NUMDECIMAL", "NumpadDecimal"},
    Alias{"NUMDIVIDE", "NumpadDivide"},
    Alias{"NUMENTER", "NumpadEnter"},
    Alias{"NUMEQUAL", "NumpadEqual"},
    Alias{"NUMMULTIPLY", "NumpadMultiply"},
    Alias{"NUMSUBTRACT", "NumpadSubtract"},
    Alias{"VOLUMEDOWN", "AudioVolumeDown"},
    Alias{"VOLUMEUP", "AudioVolumeUp"},
    Alias{"VOLUMEMUTE", "AudioVolumeMute"},
    Alias{"MEDIAPLAY", "MediaPlayPause"},
    Alias{"MEDIAPAUSE", "MediaPlayPause"},
    Alias{"MEDIATRACKPREV", "MediaTrackPrevious"},
};

// The key's index in key_codes(), or nothing for an unknown name.
std::optional<std::size_t> key_index(const std::string& upper) {
    // Becomes the upper-cased code to search for: "K" gives "KEYK", "5" gives "DIGIT5" and "NUM5"
    // gives "NUMPAD5". Other text goes through the aliases, or stands as it is, so "NUMPAD5" and
    // "KEYK" are found too.
    std::string wanted;
    if (upper.size() == 1 && upper[0] >= 'A' && upper[0] <= 'Z') {
        wanted = "KEY" + upper;
    } else if (upper.size() == 1 && upper[0] >= '0' && upper[0] <= '9') {
        wanted = "DIGIT" + upper;
    } else if (upper.size() == 4 && upper.starts_with("NUM") && upper[3] >= '0' && upper[3] <= '9') {
        wanted = "NUMPAD" + upper.substr(3);
    } else {
        wanted = upper;
        for (const Alias& alias : kAliases) {
            if (alias.name == upper) {
                wanted = upper_ascii(alias.code);
                break;
            }
        }
    }
    const auto& codes = key_codes();
    for (std::size_t i = 0; i < codes.size(); ++i) {
        // The list keeps its mixed-case spelling for the result, so each entry is upper-cased just
        // for the comparison.
        if (upper_ascii(codes[i]) == wanted) {
            return i;
        }
    }
    return std::nullopt;
}

}  // namespace

// Reads the tokens from left to right: any number of modifiers, then exactly one key, which must
// come last. "Shift + Alt + K" sets two modifier bits and then finds K at index 10.
std::expected<Hotkey, std::string> parse_hotkey(std::string_view text) {
    const auto invalid_format = [&] {
        return std::unexpected(fmt::format(
            "Invalid hotkey format: \"{}\", an hotkey should have the modifiers first and only one main key, "
            "for example: \"Shift + Alt + K\"",
            text));
    };
    Hotkey hotkey;
    std::optional<std::size_t> key;
    std::size_t start = 0;
    for (;;) {
        const std::size_t plus = text.find('+', start);
        const std::string_view token = text::trim(
            text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        // Catches empty text, a leading or trailing "+" and a doubled one. "Ctrl++" therefore
        // fails, and the plus key has to be written "Ctrl+Plus".
        if (token.empty()) {
            return std::unexpected(fmt::format("Found empty token while parsing hotkey: {}", text));
        }
        if (key) {
            return invalid_format();  // a second main key, or a modifier after it
        }
        const std::string upper = upper_ascii(token);
        if (auto mod = modifier(upper)) {
            // Repeating a modifier changes nothing: "Ctrl+Control+K" equals "Ctrl+K".
            hotkey.modifiers = static_cast<std::uint8_t>(hotkey.modifiers | *mod);
        } else {
            key = key_index(upper);
            if (!key) {
                return std::unexpected(
                    fmt::format("Couldn't recognize \"{}\" as a valid key for hotkey", token));
            }
        }
        if (plus == std::string_view::npos) {
            break;
        }
        start = plus + 1;
    }
    if (!key) {
        return invalid_format();  // modifiers only
    }
    // Stores the list's spelling rather than the user's, so "esc" is kept as "Escape".
    hotkey.code = key_codes()[*key];
    // The modifiers sit above bit 15 and the key's index plus one below, so K contributes 11. The
    // low part is never 0, and the list is far too short for it to reach the modifier bits.
    hotkey.id = (static_cast<std::uint32_t>(hotkey.modifiers) << 16) | static_cast<std::uint32_t>(*key + 1);
    return hotkey;
}

// Writes the modifiers in a fixed order, whatever order they were typed in: "shift+ctrl+k" comes
// back as "Ctrl+Shift+KeyK". For a parsed hotkey, parse_hotkey accepts this text and yields the
// same id.
std::string hotkey_text(const Hotkey& hotkey) {
    std::string out;
    for (const auto& [bit, name] : {std::pair{kModCtrl, "Ctrl"}, std::pair{kModAlt, "Alt"},
                                    std::pair{kModShift, "Shift"}, std::pair{kModSuper, "Super"}}) {
        if ((hotkey.modifiers & bit) != 0) {
            out += name;
            out += '+';
        }
    }
    return out + hotkey.code;
}

}  // namespace vesk::platform
