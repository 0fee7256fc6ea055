/*
 * Opens capture and playback streams by resolving the query to a device, creating the shared state
 * and starting a runner on it with a session source. The returned stream and the source hold the
 * same shared state, and the stream owns the runner. A failure to resolve or to start is returned
 * as the error, and no stream is made.
 */
#include "audio/pulse/pulse_backend.h"

#include "audio/device_matching.h"
#include "audio/pulse/pulse_devices.h"
#include "audio/pulse/pulse_session.h"
#include "audio/stream_base.h"
#include "audio/stream_runner.h"

namespace vesk::audio::pulse {
namespace {

constexpr auto kListTimeout = std::chrono::milliseconds(5000);

TimePoint wall_now() {
    return Clock::now();
}

class PulseCaptureStream final : public CaptureStreamBase {
  public:
    PulseCaptureStream(std::shared_ptr<CaptureShared> shared, std::unique_ptr<StreamRunner> runner)
        : CaptureStreamBase(std::move(shared), wall_now), runner_(std::move(runner)) {}
    // Ends the runner before the base part of the stream is destroyed.
    ~PulseCaptureStream() override { runner_.reset(); }

  private:
    std::unique_ptr<StreamRunner> runner_;
};

class PulsePlaybackStream final : public PlaybackStreamBase {
  public:
    PulsePlaybackStream(std::shared_ptr<PlaybackShared> shared, std::unique_ptr<StreamRunner> runner)
        : PlaybackStreamBase(std::move(shared), wall_now), runner_(std::move(runner)) {}
    ~PulsePlaybackStream() override { runner_.reset(); }

  private:
    std::unique_ptr<StreamRunner> runner_;
};

RunnerSettings runner_settings() {
    return RunnerSettings{};
}

}  // namespace

std::expected<std::vector<DeviceInfo>, AudioError> PulseBackend::list_devices(DeviceKind kind) {
    // The qualifier is needed: an unqualified name would find this member function instead of the
    // free one.
    return pulse::list_devices(kind, kListTimeout);
}

std::expected<std::unique_ptr<CaptureStream>, AudioError> PulseBackend::open_capture(
    std::string_view device_name, const StreamOptions& options) {
    auto device = resolve(DeviceKind::Capture, device_name);
    if (!device) {
        return std::unexpected(device.error());
    }
    auto shared = std::make_shared<CaptureShared>();
    // The source gets its own string copy of the query, since the view may not outlive this call;
    // the runner gets the device it resolved to. Both share ownership of the state, so the pointer
    // can still be moved into the stream below.
    auto runner = StreamRunner::start(
        shared, std::make_unique<PulseSessionSource>(std::string(device_name), shared, options), *device,
        runner_settings());
    if (!runner) {
        return std::unexpected(runner.error());
    }
    return std::make_unique<PulseCaptureStream>(std::move(shared), std::move(*runner));
}

// Same order as open_capture, with the playback state: an unresolved name returns before anything
// is allocated or started.
std::expected<std::unique_ptr<PlaybackStream>, AudioError> PulseBackend::open_playback(
    std::string_view device_name, const StreamOptions& options) {
    auto device = resolve(DeviceKind::Playback, device_name);
    if (!device) {
        return std::unexpected(device.error());
    }
    auto shared = std::make_shared<PlaybackShared>();
    auto runner = StreamRunner::start(
        shared, std::make_unique<PulseSessionSource>(std::string(device_name), shared, options), *device,
        runner_settings());
    if (!runner) {
        return std::unexpected(runner.error());
    }
    return std::make_unique<PulsePlaybackStream>(std::move(shared), std::move(*runner));
}

}  // namespace vesk::audio::pulse

namespace vesk::audio {

// Lives in the outer namespace, so callers get the backend through its interface without naming
// the PulseAudio type.
std::unique_ptr<AudioBackend> make_system_backend() {
    return std::make_unique<pulse::PulseBackend>();
}

}  // namespace vesk::audio
