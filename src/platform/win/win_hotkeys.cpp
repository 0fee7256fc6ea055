#include "platform/win/win_hotkeys.h"

#include <map>
#include <string_view>

#include <fmt/format.h>

#include "common/win/wide.h"

namespace vesk::platform::win_backend {

namespace {

// The watch of a held key: its timer is this plus the hotkey's number.
constexpr UINT_PTR kReleaseTimer = 0x5A00;
constexpr UINT kReleaseCheckMs = 30;

std::optional<UINT> virtual_key(std::string_view code) {
    if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') {
        return static_cast<UINT>(code[3]);
    }
    if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') {
        return static_cast<UINT>(code[5]);
    }
    if (code.size() == 7 && code.starts_with("Numpad") && code[6] >= '0' && code[6] <= '9') {
        return static_cast<UINT>(VK_NUMPAD0 + (code[6] - '0'));
    }
    if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F') {
        int n = 0;
        for (const char c : code.substr(1)) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            n = n * 10 + (c - '0');
        }
        if (n >= 1 && n <= 24) {
            return static_cast<UINT>(VK_F1 + (n - 1));
        }
        return std::nullopt;
    }
    // The punctuation keys by what they carry on the US layout, as Windows names them.
    static const std::map<std::string_view, UINT> others = {
        {"Backquote", VK_OEM_3},
        {"Backslash", VK_OEM_5},
        {"BracketLeft", VK_OEM_4},
        {"BracketRight", VK_OEM_6},
        {"Comma", VK_OEM_COMMA},
        {"Equal", VK_OEM_PLUS},
        {"Minus", VK_OEM_MINUS},
        {"Period", VK_OEM_PERIOD},
        {"Quote", VK_OEM_7},
        {"Semicolon", VK_OEM_1},
        {"Slash", VK_OEM_2},
        {"IntlBackslash", VK_OEM_102},
        {"Backspace", VK_BACK},
        {"CapsLock", VK_CAPITAL},
        {"Enter", VK_RETURN},
        {"Space", VK_SPACE},
        {"Tab", VK_TAB},
        {"Delete", VK_DELETE},
        {"End", VK_END},
        {"Home", VK_HOME},
        {"Insert", VK_INSERT},
        {"PageDown", VK_NEXT},
        {"PageUp", VK_PRIOR},
        {"ArrowDown", VK_DOWN},
        {"ArrowLeft", VK_LEFT},
        {"ArrowRight", VK_RIGHT},
        {"ArrowUp", VK_UP},
        {"NumLock", VK_NUMLOCK},
        {"NumpadAdd", VK_ADD},
        {"NumpadDecimal", VK_DECIMAL},
        {"NumpadDivide", VK_DIVIDE},
        {"NumpadEqual", VK_OEM_NEC_EQUAL},
        {"NumpadMultiply", VK_MULTIPLY},
        {"NumpadSubtract", VK_SUBTRACT},
        {"Escape", VK_ESCAPE},
        {"PrintScreen", VK_SNAPSHOT},
        {"ScrollLock", VK_SCROLL},
        {"Pause", VK_PAUSE},
        {"ContextMenu", VK_APPS},
        {"AudioVolumeDown", VK_VOLUME_DOWN},
        {"AudioVolumeUp", VK_VOLUME_UP},
        {"AudioVolumeMute", VK_VOLUME_MUTE},
        {"MediaPlayPause", VK_MEDIA_PLAY_PAUSE},
        {"MediaStop", VK_MEDIA_STOP},
        {"MediaTrackNext", VK_MEDIA_NEXT_TRACK},
        {"MediaTrackPrevious", VK_MEDIA_PREV_TRACK},
    };
    if (const auto it = others.find(code); it != others.end()) {
        return it->second;
    }
    return std::nullopt;
}

}  // namespace

std::optional<HotkeyKeys> hotkey_keys(const Hotkey& hotkey) {
    const auto key = virtual_key(hotkey.code);
    if (!key) {
        return std::nullopt;
    }
    HotkeyKeys keys;
    keys.virtual_key = *key;
    keys.modifiers |= (hotkey.modifiers & kModAlt) != 0 ? MOD_ALT : 0U;
    keys.modifiers |= (hotkey.modifiers & kModCtrl) != 0 ? MOD_CONTROL : 0U;
    keys.modifiers |= (hotkey.modifiers & kModShift) != 0 ? MOD_SHIFT : 0U;
    keys.modifiers |= (hotkey.modifiers & kModSuper) != 0 ? MOD_WIN : 0U;
    return keys;
}

WinHotkeys::WinHotkeys(WindowLoop& loop, std::function<void(std::uint32_t, bool)> on_hotkey)
    : loop_(loop), on_hotkey_(std::move(on_hotkey)) {
    handler_ = loop_.add_handler([this](UINT message, WPARAM wparam, LPARAM, LRESULT& result) {
        result = 0;
        return handle(message, wparam);
    });
}

WinHotkeys::~WinHotkeys() {
    loop_.remove_handler(handler_);
    for (const auto& [number, r] : registered_) {
        ::KillTimer(loop_.window(), kReleaseTimer + static_cast<UINT_PTR>(number));
        ::UnregisterHotKey(loop_.window(), number);
    }
}

std::expected<void, std::string> WinHotkeys::register_hotkey(const Hotkey& hotkey) {
    for (const auto& [number, r] : registered_) {
        if (r.id == hotkey.id) {
            return std::unexpected(fmt::format("HotKey already registered: {}", hotkey_text(hotkey)));
        }
    }
    const auto keys = hotkey_keys(hotkey);
    if (!keys) {
        return std::unexpected(fmt::format("Unable to register hotkey: {} (o Windows não distingue esta tecla)",
                                           hotkey_text(hotkey)));
    }
    // Windows takes numbers up to 0xBFFF from a program.
    if (next_number_ > 0xBFFF) {
        return std::unexpected(fmt::format("Unable to register hotkey: {}", hotkey_text(hotkey)));
    }
    const int number = next_number_;
    if (!::RegisterHotKey(loop_.window(), number, keys->modifiers | MOD_NOREPEAT, keys->virtual_key)) {
        const DWORD error = ::GetLastError();
        // Another program holds the combination (or the system keeps it for itself).
        if (error == ERROR_HOTKEY_ALREADY_REGISTERED) {
            return std::unexpected(fmt::format("Unable to register hotkey: {}", hotkey_text(hotkey)));
        }
        return std::unexpected(
            fmt::format("Unable to register hotkey: {} ({})", hotkey_text(hotkey), win::system_message(error)));
    }
    ++next_number_;
    registered_.emplace(number, Registration{hotkey.id, keys->virtual_key, false});
    return {};
}

bool WinHotkeys::handle(UINT message, WPARAM wparam) {
    if (message == WM_HOTKEY) {
        const auto it = registered_.find(static_cast<int>(wparam));
        if (it == registered_.end()) {
            return false;
        }
        Registration& r = it->second;
        if (!r.down) {
            r.down = true;
            ::SetTimer(loop_.window(), kReleaseTimer + wparam, kReleaseCheckMs, nullptr);
            on_hotkey_(r.id, true);
        }
        return true;
    }
    if (message == WM_TIMER && wparam > kReleaseTimer) {
        const auto it = registered_.find(static_cast<int>(wparam - kReleaseTimer));
        if (it == registered_.end()) {
            return false;
        }
        Registration& r = it->second;
        if ((::GetAsyncKeyState(static_cast<int>(r.virtual_key)) & 0x8000) == 0) {
            ::KillTimer(loop_.window(), wparam);
            r.down = false;
            on_hotkey_(r.id, false);
        }
        return true;
    }
    return false;
}

}  // namespace vesk::platform::win_backend
