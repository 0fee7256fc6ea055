#include "audio/wasapi/wasapi_session.h"

#include <audioclient.h>

#include <algorithm>
#include <vector>

#include "audio/device_matching.h"
#include "audio/platform_words.h"
#include "audio/wasapi/com_apartment.h"
#include "audio/wasapi/wasapi_devices.h"
#include "audio/wasapi/wasapi_format.h"
#include "common/win/wide.h"

namespace vesk::audio::wasapi {
namespace {

constexpr DWORD kEventWaitMs = 100;
constexpr auto kQuickWait = std::chrono::milliseconds(50);
constexpr unsigned kQuickFailuresAllowed = 3;
// An event later than this after the device's queue ran dry is a gap, not jitter.
constexpr auto kLateWrite = std::chrono::milliseconds(5);
// A running shared-mode endpoint hands over or takes audio every period, silence included. One that has
// done neither for this long is gone without saying so (Wine's PulseAudio driver reports no error when the
// server's device disappears): the session ends and the stream reopens by name.
constexpr auto kStalled = std::chrono::seconds(2);

std::chrono::microseconds frames_duration(std::uint64_t frames) {
    return std::chrono::microseconds(frames * 1'000'000 / kSampleRateHz);
}

}  // namespace

// One open of the endpoint, on the stream's audio thread.
struct WasapiSessionSource::Session {
    WasapiSessionSource& owner;
    const DeviceInfo& device;
    ComPtr<IAudioClient> client;
    ComPtr<IAudioCaptureClient> capture;
    ComPtr<IAudioRenderClient> render;
    win::UniqueHandle event{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    UINT32 buffer_frames = 0;
    UINT32 target_frames = 0;
    std::chrono::microseconds stream_latency{0};
    std::vector<float> silence;  // capture: what a packet flagged silent delivers
    bool started = false;
    TimePoint last_progress{};  // the device last delivered (capture) or took (playback) audio
    UINT32 last_padding = 0;
    // Playback: when the last write ended and how long the device could play from it.
    std::optional<TimePoint> last_write_at;
    std::chrono::microseconds buffered_at_write{0};

    Session(WasapiSessionSource& o, const DeviceInfo& d) : owner(o), device(d) {}
    ~Session() {
        if (started) {
            client->Stop();
        }
    }

    AudioError failure(const char* step, HRESULT hr) const {
        if (is_device_loss(hr)) {
            return AudioError::backend("o dispositivo \"" + device.name + "\" deixou de responder (" + step +
                                       ": " + hresult_text(hr) + ")");
        }
        return AudioError::backend(std::string(step) + " em \"" + device.name + "\": " + hresult_text(hr));
    }

    std::expected<void, AudioError> open() {
        auto enumerator = device_enumerator();
        if (!enumerator) {
            return std::unexpected(enumerator.error());
        }
        auto endpoint = find_active_device(*enumerator->Get(), owner.kind_, win::to_wide(device.id));
        if (!endpoint) {
            return std::unexpected(endpoint.error());
        }
        if (!*endpoint) {
            return std::unexpected(AudioError::not_found(owner.kind_, owner.query_));
        }
        HRESULT hr = (*endpoint)->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                           reinterpret_cast<void**>(client.GetAddressOf()));
        if (FAILED(hr)) {
            return std::unexpected(failure("IMMDevice::Activate", hr));
        }
        const WAVEFORMATEXTENSIBLE format = stream_format();
        hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, stream_flags(), to_hns(owner.buffer_), 0,
                                &format.Format, nullptr);
        if (FAILED(hr)) {
            return std::unexpected(failure("IAudioClient::Initialize", hr));
        }
        if (!event) {
            return std::unexpected(failure("CreateEvent", HRESULT_FROM_WIN32(GetLastError())));
        }
        if (hr = client->SetEventHandle(event.get()); FAILED(hr)) {
            return std::unexpected(failure("IAudioClient::SetEventHandle", hr));
        }
        if (hr = client->GetBufferSize(&buffer_frames); FAILED(hr)) {
            return std::unexpected(failure("IAudioClient::GetBufferSize", hr));
        }
        REFERENCE_TIME latency = 0;
        if (SUCCEEDED(client->GetStreamLatency(&latency))) {
            stream_latency = from_hns(latency);
        }
        if (owner.kind_ == DeviceKind::Capture) {
            hr = client->GetService(__uuidof(IAudioCaptureClient),
                                    reinterpret_cast<void**>(capture.GetAddressOf()));
            if (FAILED(hr)) {
                return std::unexpected(failure("IAudioClient::GetService", hr));
            }
            silence.assign(buffer_frames, 0.0f);
            owner.shared().set_latency(stream_latency);
        } else {
            hr = client->GetService(__uuidof(IAudioRenderClient),
                                    reinterpret_cast<void**>(render.GetAddressOf()));
            if (FAILED(hr)) {
                return std::unexpected(failure("IAudioClient::GetService", hr));
            }
            REFERENCE_TIME default_period = 0;
            std::optional<REFERENCE_TIME> period;
            if (SUCCEEDED(client->GetDevicePeriod(&default_period, nullptr))) {
                period = default_period;
            }
            target_frames = render_target_frames(owner.fill_, buffer_frames, period);
            // The device starts with audio queued instead of an underrun at its first period.
            if (auto ok = pump(); !ok) {
                return ok;
            }
        }
        if (hr = client->Start(); FAILED(hr)) {
            return std::unexpected(failure("IAudioClient::Start", hr));
        }
        started = true;
        last_progress = Clock::now();
        if (owner.kind_ == DeviceKind::Playback) {
            owner.shared().mark_device_started(Clock::now());
        }
        return {};
    }

    std::expected<void, AudioError> capture_step() {
        for (;;) {
            UINT32 packet = 0;
            if (const HRESULT hr = capture->GetNextPacketSize(&packet); FAILED(hr)) {
                return std::unexpected(failure("IAudioCaptureClient::GetNextPacketSize", hr));
            }
            if (packet == 0) {
                return {};
            }
            last_progress = Clock::now();
            BYTE* data = nullptr;
            UINT32 frames = 0;
            DWORD flags = 0;
            const HRESULT hr = capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
            if (FAILED(hr)) {
                return std::unexpected(failure("IAudioCaptureClient::GetBuffer", hr));
            }
            if (hr == AUDCLNT_S_BUFFER_EMPTY) {
                return {};
            }
            const bool silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 || data == nullptr;
            const std::size_t n = silent ? std::min<std::size_t>(frames, silence.size()) : frames;
            const float* samples = silent ? silence.data() : reinterpret_cast<const float*>(data);
            owner.capture_->deliver(std::span<const float>(samples, n),
                                    (flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) != 0, Clock::now());
            if (const HRESULT released = capture->ReleaseBuffer(frames); FAILED(released)) {
                return std::unexpected(failure("IAudioCaptureClient::ReleaseBuffer", released));
            }
        }
    }

    // The playback thread's work at each event: as many frames as keep the device at its target.
    std::expected<void, AudioError> pump() {
        UINT32 padding = 0;
        if (const HRESULT hr = client->GetCurrentPadding(&padding); FAILED(hr)) {
            return std::unexpected(failure("IAudioClient::GetCurrentPadding", hr));
        }
        const auto now = Clock::now();
        if (padding < last_padding || padding == 0) {
            last_progress = now;
        }
        PlaybackPump& p = *owner.pump_;
        // Woken well after what was queued ran out: the device played silence meanwhile. Counted before the
        // pump runs, so it is judged by what was playing when the audio stopped.
        if (last_write_at) {
            const auto ran_out = *last_write_at + buffered_at_write;
            if (now - ran_out > kLateWrite) {
                p.device_starved(std::chrono::duration_cast<std::chrono::microseconds>(now - ran_out));
            }
        }
        p.take_input(now);
        const UINT32 frames =
            target_frames > padding
                ? std::min(buffer_frames - std::min(padding, buffer_frames), target_frames - padding)
                : 0;
        if (frames > 0) {
            BYTE* data = nullptr;
            if (const HRESULT hr = render->GetBuffer(frames, &data); FAILED(hr)) {
                return std::unexpected(failure("IAudioRenderClient::GetBuffer", hr));
            }
            p.produce(std::span<float>(reinterpret_cast<float*>(data), frames), now);
            if (const HRESULT hr = render->ReleaseBuffer(frames, 0); FAILED(hr)) {
                return std::unexpected(failure("IAudioRenderClient::ReleaseBuffer", hr));
            }
        }
        p.publish();
        last_padding = padding + frames;
        last_write_at = now;
        buffered_at_write = frames_duration(padding + frames);
        owner.shared().set_latency(stream_latency + buffered_at_write);
        return {};
    }

    std::expected<void, AudioError> run(const std::function<void()>& opened) {
        opened();
        unsigned quick_failures = 0;
        while (!owner.shared().stop.load()) {
            const auto began = Clock::now();
            if (WaitForSingleObject(event.get(), kEventWaitMs) == WAIT_OBJECT_0) {
                quick_failures = 0;
            } else if (Clock::now() - began < kQuickWait && ++quick_failures >= kQuickFailuresAllowed) {
                return std::unexpected(AudioError::backend("a espera pelo evento do dispositivo falhou"));
            }
            if (owner.watcher_ && owner.watcher_->take_changed()) {
                return std::unexpected(AudioError::backend(std::string("o dispositivo padrão ") +
                                                           platform_words::kSystemOf + " mudou"));
            }
            auto step = owner.kind_ == DeviceKind::Capture ? capture_step() : pump();
            if (!step) {
                return step;
            }
            if (Clock::now() - last_progress > kStalled) {
                return std::unexpected(
                    AudioError::backend("o dispositivo \"" + device.name + "\" parou de responder"));
            }
        }
        return {};
    }
};

WasapiSessionSource::WasapiSessionSource(std::string query, std::shared_ptr<CaptureShared> shared,
                                         const StreamOptions& options)
    : kind_(DeviceKind::Capture),
      query_(std::move(query)),
      capture_(std::move(shared)),
      buffer_(effective_capture_buffer(options)) {
    if (is_default_keyword(query_)) {
        watcher_ = std::make_unique<DefaultWatcher>(kind_);
    }
}

WasapiSessionSource::WasapiSessionSource(std::string query, std::shared_ptr<PlaybackShared> shared,
                                         const StreamOptions& options)
    : kind_(DeviceKind::Playback),
      query_(std::move(query)),
      playback_(std::move(shared)),
      pump_(std::make_unique<PlaybackPump>(*playback_)),
      buffer_(options.buffer),
      fill_(effective_render_fill(options)) {
    if (is_default_keyword(query_)) {
        watcher_ = std::make_unique<DefaultWatcher>(kind_);
    }
}

WasapiSessionSource::~WasapiSessionSource() = default;

StreamShared& WasapiSessionSource::shared() {
    return capture_ ? static_cast<StreamShared&>(*capture_) : static_cast<StreamShared&>(*playback_);
}

std::expected<void, AudioError> WasapiSessionSource::run_session(const DeviceInfo& device,
                                                                 const std::function<void()>& opened) {
    const ComApartment com;
    if (!com.usable()) {
        return std::unexpected(windows_error("CoInitializeEx", com.result()));
    }
    if (watcher_) {
        watcher_->watch(device.id);
    }
    Session session(*this, device);
    if (auto ok = session.open(); !ok) {
        return ok;
    }
    return session.run(opened);
}

std::optional<DeviceInfo> WasapiSessionSource::re_resolve() {
    const ComApartment com;
    auto devices = list_devices(kind_);
    if (!devices) {
        return std::nullopt;
    }
    auto found = resolve_in(*devices, kind_, query_);
    return found ? std::optional<DeviceInfo>(std::move(*found)) : std::nullopt;
}

}  // namespace vesk::audio::wasapi
