#pragma once

#include <memory>
#include <string>

#include "audio/playback_pump.h"
#include "audio/stream_options.h"
#include "audio/stream_runner.h"
#include "audio/stream_shared.h"

namespace vesk::audio::pulse {

// Device sessions on the sound server for one stream: 48 kHz mono float requested (the server converts),
// the device buffer mapped to the server's buffer size with a wake-up near every 10 ms, and the stream
// pinned to its device so that losing the device ends the session instead of moving it elsewhere.
class PulseSessionSource final : public SessionSource {
  public:
    // Capture.
    PulseSessionSource(std::string query, std::shared_ptr<CaptureShared> shared,
                       const StreamOptions& options);
    // Playback.
    PulseSessionSource(std::string query, std::shared_ptr<PlaybackShared> shared,
                       const StreamOptions& options);
    ~PulseSessionSource() override;

    std::expected<void, AudioError> run_session(const DeviceInfo& device,
                                                const std::function<void()>& opened) override;
    std::optional<DeviceInfo> re_resolve() override;

    struct Session;

  private:
    StreamShared& shared();

    DeviceKind kind_;
    std::string query_;
    bool follows_default_;
    std::shared_ptr<CaptureShared> capture_;
    std::shared_ptr<PlaybackShared> playback_;
    std::unique_ptr<PlaybackPump> pump_;  // playback only; its queue lives as long as the stream
    std::chrono::microseconds buffer_{0};
    std::chrono::microseconds fill_{0};
};

}  // namespace vesk::audio::pulse
