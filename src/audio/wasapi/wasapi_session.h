#pragma once

#include <memory>
#include <string>

#include "audio/playback_pump.h"
#include "audio/stream_options.h"
#include "audio/stream_runner.h"
#include "audio/stream_shared.h"
#include "audio/wasapi/default_watcher.h"

namespace vesk::audio::wasapi {

// Device sessions on one endpoint for one stream: shared mode, woken by the endpoint's event, in the one
// stream format (the audio engine converts). A stream on a default keyword has a watcher that ends the
// session when the system's default moves, so that the runner reopens on the new default.
class WasapiSessionSource final : public SessionSource {
  public:
    // Capture.
    WasapiSessionSource(std::string query, std::shared_ptr<CaptureShared> shared,
                        const StreamOptions& options);
    // Playback.
    WasapiSessionSource(std::string query, std::shared_ptr<PlaybackShared> shared,
                        const StreamOptions& options);
    ~WasapiSessionSource() override;

    std::expected<void, AudioError> run_session(const DeviceInfo& device,
                                                const std::function<void()>& opened) override;
    std::optional<DeviceInfo> re_resolve() override;

    struct Session;

  private:
    StreamShared& shared();

    DeviceKind kind_;
    std::string query_;
    std::shared_ptr<CaptureShared> capture_;
    std::shared_ptr<PlaybackShared> playback_;
    std::unique_ptr<PlaybackPump> pump_;  // playback only; its queue lives as long as the stream
    std::chrono::microseconds buffer_{0};
    std::chrono::microseconds fill_{0};
    std::unique_ptr<DefaultWatcher> watcher_;  // default keyword only
};

}  // namespace vesk::audio::wasapi
