#pragma once

#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "audio/audio_error.h"
#include "audio/capture_stream.h"
#include "audio/device_info.h"
#include "audio/playback_stream.h"
#include "audio/route_targets.h"
#include "audio/stream_options.h"

namespace vesk::audio {

// The system's audio devices and streams on them. Device names given to the open calls are user queries
// (a name fragment, an id or a default keyword); a stream on a default keyword follows the system default.
class AudioBackend {
  public:
    virtual ~AudioBackend() = default;

    virtual std::expected<std::vector<DeviceInfo>, AudioError> list_devices(DeviceKind kind) = 0;
    virtual std::expected<std::unique_ptr<CaptureStream>, AudioError> open_capture(
        std::string_view device_name, const StreamOptions& options) = 0;
    virtual std::expected<std::unique_ptr<PlaybackStream>, AudioError> open_playback(
        std::string_view device_name, const StreamOptions& options) = 0;

    std::expected<DeviceInfo, AudioError> resolve(DeviceKind kind, std::string_view query);
    std::expected<RouteTargets, AudioError> route_targets(std::string_view output_query,
                                                          std::string_view remote_query);
};

// The backend of this system (WASAPI on Windows; PulseAudio, also served by PipeWire, on Linux).
// Connecting happens per call, so creating it never fails.
std::unique_ptr<AudioBackend> make_system_backend();

}  // namespace vesk::audio
