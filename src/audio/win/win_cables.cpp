// On Windows the cables are the VB-Audio driver's, installed by the user; the program only looks for them.

#include <fmt/format.h>

#include "audio/audio_backend.h"
#include "audio/virtual_cables.h"
#include "common/text.h"

namespace vesk::audio {
namespace {

constexpr const char* kDriver =
    "No Windows os cabos virtuais vêm de um driver que você instala: o par \"CABLE-A\" e \"CABLE-B\" do "
    "VB-Audio Virtual Cable (VB-CABLE A+B). O Falandro não cria nem retira cabos.";

bool has(const std::vector<DeviceInfo>& devices, const std::string& fragment) {
    const std::string lower = text::to_lower(fragment);
    for (const auto& d : devices) {
        if (text::to_lower(d.name).find(lower) != std::string::npos) {
            return true;
        }
    }
    return false;
}

const char* state(bool found) {
    return found ? "encontrado" : "não encontrado";
}

}  // namespace

std::optional<std::string> cables_driver_notice() {
    std::string out = std::string(kDriver) + "\n";
    auto backend = make_system_backend();
    const auto playback = backend->list_devices(DeviceKind::Playback);
    const auto capture = backend->list_devices(DeviceKind::Capture);
    if (!playback || !capture) {
        out += (playback ? capture.error() : playback.error()).display_text() + "\n";
        return out;
    }
    for (const auto& cable : standard_cables()) {
        const std::string input = cable.label + " Input";
        const std::string output = cable.label + " Output";
        out += fmt::format("{}: \"{}\" {}, \"{}\" {}\n", cable.label, input, state(has(*playback, input)),
                           output, state(has(*capture, output)));
    }
    return out;
}

std::expected<CablesResult, AudioError> ensure_virtual_cables() {
    return std::unexpected(AudioError::backend(kDriver));
}

std::optional<CableConfigPlaces> user_cable_config_places() {
    return std::nullopt;
}

std::expected<std::vector<std::string>, std::string> persist_virtual_cables(const std::string&,
                                                                            const CableConfigPlaces&) {
    return std::unexpected(std::string(kDriver));
}

std::vector<std::string> forget_virtual_cables(const CableConfigPlaces&) {
    return {};
}

std::expected<int, AudioError> unload_virtual_cables() {
    return 0;
}

}  // namespace vesk::audio
