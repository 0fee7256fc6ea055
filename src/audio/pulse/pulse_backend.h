#pragma once

#include "audio/audio_backend.h"

namespace vesk::audio::pulse {

// Devices and streams on a PulseAudio server (or PipeWire's pulse server). Each stream has its own
// connection and audio thread, so a server restart is just another device loss for it.
class PulseBackend final : public AudioBackend {
  public:
    std::expected<std::vector<DeviceInfo>, AudioError> list_devices(DeviceKind kind) override;
    std::expected<std::unique_ptr<CaptureStream>, AudioError> open_capture(
        std::string_view device_name, const StreamOptions& options) override;
    std::expected<std::unique_ptr<PlaybackStream>, AudioError> open_playback(
        std::string_view device_name, const StreamOptions& options) override;
};

}  // namespace vesk::audio::pulse
