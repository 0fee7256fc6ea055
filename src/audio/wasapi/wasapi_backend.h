#pragma once

#include "audio/audio_backend.h"

namespace vesk::audio::wasapi {

// Devices and streams on the Windows audio service (WASAPI, shared mode). Each stream has its own audio
// thread in COM's multithreaded apartment; listing joins the caller's thread to COM for the call.
class WasapiBackend final : public AudioBackend {
  public:
    std::expected<std::vector<DeviceInfo>, AudioError> list_devices(DeviceKind kind) override;
    std::expected<std::unique_ptr<CaptureStream>, AudioError> open_capture(
        std::string_view device_name, const StreamOptions& options) override;
    std::expected<std::unique_ptr<PlaybackStream>, AudioError> open_playback(
        std::string_view device_name, const StreamOptions& options) override;
};

}  // namespace vesk::audio::wasapi
