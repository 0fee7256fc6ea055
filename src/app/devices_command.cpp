/*
 * Builds the text of the device list, microphones first and then outputs, with "*" before a
 * default device and a note where the sample rate needs attention. device_listing does the work on
 * any backend, and devices_command only supplies the system's one.
 */
#include "app/devices_command.h"

#include "common/audio_constants.h"
#include "common/text.h"

namespace vesk::app {
namespace {

std::string note_for(const audio::DeviceInfo& d) {
    // Any "CABLE" device (a weaker test than the virtual-cable warning) only needs to run at 48 kHz.
    if (text::to_lower(d.name).find("cable") != std::string::npos) {
        // Returns on both paths, so a cable running at 16 kHz gets the 48 kHz advice and not the
        // Bluetooth note below.
        return d.sample_rate_hz == kSampleRateHz ? "" : "  ⚠️ ajuste para 48 kHz";
    }
    if (d.kind == audio::DeviceKind::Capture && d.sample_rate_hz != 0 && d.sample_rate_hz <= 16000) {
        return "  ⚠️ 16 kHz (Bluetooth em modo chamada): qualidade baixa";
    }
    return "";
}

}  // namespace

std::expected<std::string, std::string> device_listing(audio::AudioBackend& backend) {
    std::string out;
    for (const auto kind : {audio::DeviceKind::Capture, audio::DeviceKind::Playback}) {
        out += "\n";
        out += kind == audio::DeviceKind::Capture ? "Microfones" : "Saídas";
        out += ":\n";
        auto devices = backend.list_devices(kind);
        if (!devices) {
            // A failure on either kind discards the text built so far: if outputs cannot be
            // listed, the microphones are not returned either.
            return std::unexpected(devices.error().display_text());
        }
        for (const auto& d : *devices) {
            out += "  ";
            out += d.is_default ? "*" : " ";
            out += " " + d.name + " — " + std::to_string(d.sample_rate_hz) + " Hz" + note_for(d) + "\n";
        }
    }
    return out;
}

std::expected<std::string, std::string> devices_command() {
    auto backend = audio::make_system_backend();
    return device_listing(*backend);
}

}  // namespace vesk::app
