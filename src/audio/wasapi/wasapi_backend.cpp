/*
 * Opens capture and playback streams along one path and lists devices for callers on any thread.
 * An open call makes the shared state, start() resolves the name and hands state, device and
 * session source to a StreamRunner, and the stream object returned keeps both state and runner.
 * The audio thread and the stream object meet only in that shared state.
 */
#include "audio/wasapi/wasapi_backend.h"

#include "audio/stream_base.h"
#include "audio/stream_runner.h"
#include "audio/wasapi/com_apartment.h"
#include "audio/wasapi/wasapi_devices.h"
#include "audio/wasapi/wasapi_session.h"

namespace vesk::audio::wasapi {
namespace {

TimePoint wall_now() {
    return Clock::now();
}

class WasapiCaptureStream final : public CaptureStreamBase {
  public:
    WasapiCaptureStream(std::shared_ptr<CaptureShared> shared, std::unique_ptr<StreamRunner> runner)
        : CaptureStreamBase(std::move(shared), wall_now), runner_(std::move(runner)) {}
    // Stops and joins the audio thread before the base class part is torn down.
    ~WasapiCaptureStream() override { runner_.reset(); }

  private:
    std::unique_ptr<StreamRunner> runner_;
};

class WasapiPlaybackStream final : public PlaybackStreamBase {
  public:
    WasapiPlaybackStream(std::shared_ptr<PlaybackShared> shared, std::unique_ptr<StreamRunner> runner)
        : PlaybackStreamBase(std::move(shared), wall_now), runner_(std::move(runner)) {}
    ~WasapiPlaybackStream() override { runner_.reset(); }

  private:
    std::unique_ptr<StreamRunner> runner_;
};

// A template so that WasapiSessionSource receives the concrete shared type, while StreamRunner
// takes the same object as a StreamShared.
template <class Shared>
std::expected<std::unique_ptr<StreamRunner>, AudioError> start(AudioBackend& backend, DeviceKind kind,
                                                               std::string_view device_name,
                                                               const StreamOptions& options,
                                                               const std::shared_ptr<Shared>& shared) {
    auto device = backend.resolve(kind, device_name);
    if (!device) {
        return std::unexpected(device.error());
    }
    // The source gets the name as the user asked for it, copied out of the view, because a later
    // re-resolution needs the query and not today's answer. A failed first session comes back from
    // here as the open call's error.
    return StreamRunner::start(
        shared, std::make_unique<WasapiSessionSource>(std::string(device_name), shared, options), *device,
        RunnerSettings{});
}

}  // namespace

std::expected<std::vector<DeviceInfo>, AudioError> WasapiBackend::list_devices(DeviceKind kind) {
    const ComApartment com;
    if (!com.usable()) {
        return std::unexpected(windows_error("CoInitializeEx", com.result()));
    }
    // The qualifier selects the free function; the bare name would find this member and recurse.
    // Its COM pointers are gone by the time it returns, before com leaves the apartment.
    return wasapi::list_devices(kind);
}

std::expected<std::unique_ptr<CaptureStream>, AudioError> WasapiBackend::open_capture(
    std::string_view device_name, const StreamOptions& options) {
    auto shared = std::make_shared<CaptureShared>();
    auto runner = start(*this, DeviceKind::Capture, device_name, options, shared);
    if (!runner) {
        return std::unexpected(runner.error());
    }
    return std::make_unique<WasapiCaptureStream>(std::move(shared), std::move(*runner));
}

std::expected<std::unique_ptr<PlaybackStream>, AudioError> WasapiBackend::open_playback(
    std::string_view device_name, const StreamOptions& options) {
    auto shared = std::make_shared<PlaybackShared>();
    auto runner = start(*this, DeviceKind::Playback, device_name, options, shared);
    if (!runner) {
        return std::unexpected(runner.error());
    }
    return std::make_unique<WasapiPlaybackStream>(std::move(shared), std::move(*runner));
}

}  // namespace vesk::audio::wasapi

namespace vesk::audio {

std::unique_ptr<AudioBackend> make_system_backend() {
    return std::make_unique<wasapi::WasapiBackend>();
}

}  // namespace vesk::audio
