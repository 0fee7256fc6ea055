#include "app/device_choice.h"

#include <array>

#include "audio/device_matching.h"
#include "audio/platform_words.h"
#include "common/text.h"

namespace vesk::app {
namespace {

using audio::DeviceInfo;
using audio::DeviceKind;
namespace words = audio::platform_words;

// Lists the devices of one kind once and works on that list. A setting with text must resolve
// through resolve_in, and its failure is returned as it is: a mistyped name does not fall back to
// the default device. The no_default text is used only when the setting is blank and no listed
// device is flagged as default.
std::expected<DeviceInfo, std::string> choose(audio::AudioBackend& backend, DeviceKind kind,
                                              std::string_view setting, const std::string& no_default) {
    // The view points into the caller's setting, so that text must outlive this call. A setting of
    // only spaces trims to empty and counts as blank.
    const std::string_view fragment = text::trim(setting);
    auto devices = backend.list_devices(kind);
    if (!devices) {
        return std::unexpected(devices.error().display_text());
    }
    if (!fragment.empty()) {
        auto found = audio::resolve_in(*devices, kind, fragment);
        if (!found) {
            return std::unexpected(found.error().display_text());
        }
        return *found;
    }
    for (const auto& d : *devices) {
        if (d.is_default) {
            return d;
        }
    }
    return std::unexpected(no_default);
}

}  // namespace

std::string stream_device_query(std::string_view setting, const DeviceInfo& chosen) {
    const std::string_view trimmed = text::trim(setting);
    // The keyword is tested besides blank because a user may write the default out by name; both
    // forms must give the same query, or the stream would stay tied to one device.
    if (trimmed.empty() || audio::is_default_keyword(trimmed)) {
        return "default";
    }
    return chosen.id;
}

bool is_virtual_cable(std::string_view name) {
    const std::string lower = text::to_lower(name);
    const auto has = [&](std::string_view w) { return lower.find(w) != std::string::npos; };
    // Both parts are required, so a name with only "cable" in it, such as "USB Cable Audio", is
    // not flagged, while "CABLE Output (VB-Audio Virtual Cable)" is.
    return has("cable") && (has("vb-audio") || has("virtual cable"));
}

std::expected<DeviceInfo, std::string> choose_microphone(audio::AudioBackend& backend, std::string_view mic,
                                                         AppLog& log) {
    auto device =
        choose(backend, DeviceKind::Capture, mic, std::string("nenhum microfone padrão ") + words::kSystemIn);
    if (!device) {
        return device;
    }
    log.line("microfone: " + device->name);
    // 0 Hz means the rate could not be read, not a slow device.
    if (device->sample_rate_hz != 0 && device->sample_rate_hz <= 16000) {
        log.line("aviso: o microfone \"" + device->name + "\" está em " +
                 std::to_string(device->sample_rate_hz) +
                 " Hz (Bluetooth em modo chamada?). Prefira o microfone com fio ou do notebook.");
    }
    if (is_virtual_cable(device->name)) {
        log.line("aviso: o microfone escolhido é um cabo virtual (\"" + device->name +
                 "\"), não a sua voz. Defina `mic` no config.toml ou volte o microfone padrão " +
                 words::kSystemOf + " para o real.");
    }
    return device;
}

std::expected<DeviceInfo, std::string> choose_headphones(audio::AudioBackend& backend,
                                                         std::string_view headphones, AppLog& log) {
    auto device = choose(backend, DeviceKind::Playback, headphones,
                         std::string("nenhuma saída de áudio padrão ") + words::kSystemIn);
    if (!device) {
        return device;
    }
    log.line("fone (voz do outro lado traduzida): " + device->name);
    if (is_virtual_cable(device->name)) {
        log.line("aviso: o fone escolhido é um cabo virtual (\"" + device->name +
                 "\"): você não vai ouvir a tradução. Defina `headphones` no config.toml ou volte a saída "
                 "padrão " +
                 words::kSystemOf + " para o fone.");
    }
    return device;
}

// An explicit setting wins over the device name. Any other text, blank included, leaves the
// decision to the name: "Headset USB" contains "headset" and gives false, while "Alto-falantes"
// matches no word and gives true.
bool echo_guard_needed(std::string_view echo_guard, std::string_view headphones_name) {
    const std::string v = text::trim_lower(echo_guard);
    // "gate" and "trava" have to count as on here as well, because decide_echo asks this function
    // first and would return None before it reached gate_only.
    if (v == "on" || v == "sim" || v == "true" || v == "gate" || v == "trava") {
        return true;
    }
    if (v == "off" || v == "nao" || v == "não" || v == "false") {
        return false;
    }
    static constexpr std::array<std::string_view, 9> kHeadphoneWords = {
        "fone", "headphone", "headset", "auscultador", "earphone", "earbud", "airpods", "buds", "hands-free"};
    const std::string name = text::to_lower(headphones_name);
    for (const auto w : kHeadphoneWords) {
        if (name.find(w) != std::string::npos) {
            return false;
        }
    }
    // An unrecognised name is treated as a loudspeaker, so a doubtful case gets protection rather
    // than echo.
    return true;
}

bool gate_only(std::string_view echo_guard) {
    const std::string v = text::trim_lower(echo_guard);
    return v == "gate" || v == "trava";
}

EchoDecision decide_echo(std::string_view echo_guard, std::string_view headphones_name) {
    // An owned copy, because the messages below are built with + and a string_view cannot be
    // joined to a string that way in C++23.
    const std::string name(headphones_name);
    if (!echo_guard_needed(echo_guard, headphones_name)) {
        return {.echo = pipeline::EchoProtection::None, .log_line = "trava de eco desligada"};
    }
    if (gate_only(echo_guard)) {
        return {
            .echo = pipeline::EchoProtection::Gate,
            .log_line = "trava de eco LIGADA (\"" + name +
                        "\" não parece um fone): enquanto a voz do outro lado toca, o VESK não ouve o seu "
                        "microfone. Com fone, use echo_guard = \"off\" no config.toml."};
    }
    return {.echo = pipeline::EchoProtection::GateAndCanceller,
            .log_line =
                "cancelamento de eco LIGADO (saída \"" + name +
                "\"). Até ele aprender o eco da sala (alguns segundos de fala do outro lado), a trava "
                "emudece o seu microfone enquanto o outro lado toca; depois, vocês podem falar juntos. Com "
                "fone, use echo_guard = \"off\" no config.toml."};
}

EchoDecision echo_without_canceller(std::string_view headphones_name) {
    return {.echo = pipeline::EchoProtection::Gate,
            .log_line = "cancelamento de eco indisponível nesta versão: trava de eco LIGADA (\"" +
                        std::string(headphones_name) +
                        "\" não parece um fone): enquanto a voz do outro lado toca, o VESK não ouve o seu "
                        "microfone. Com fone, use echo_guard = \"off\" no config.toml."};
}

EchoDecision echo_for_listen_only() {
    return {.echo = pipeline::EchoProtection::None,
            .log_line = "trava de eco: não se aplica (o microfone não é usado)"};
}

}  // namespace vesk::app
