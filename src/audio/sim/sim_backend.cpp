#include "audio/sim/sim_backend.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "audio/device_matching.h"
#include "audio/platform_words.h"
#include "audio/playback_pump.h"
#include "audio/stream_base.h"

namespace vesk::audio::sim {
namespace {

constexpr std::size_t kPeriodSamples = kBlockSamples;
constexpr std::size_t kMaxRecorded = 60 * kSampleRateHz;

struct SimDevice {
    DeviceInfo info;
    std::deque<float> input;   // capture: what the device will capture
    std::deque<float> output;  // playback: what was played on it
    std::optional<std::string> fail_next_open;
    std::vector<float> period;  // this period's captured or mixed samples
};

struct SimStream {
    DeviceKind kind = DeviceKind::Capture;
    std::string query;
    bool follows_default = false;
    std::string device_id;
    std::string default_id;  // the default device when the session opened (default keyword only)
    bool open = false;
    unsigned attempt = 0;
    TimePoint retry_at{};
    std::shared_ptr<CaptureShared> capture;
    std::shared_ptr<PlaybackShared> playback;
    std::unique_ptr<PlaybackPump> pump;
    std::vector<float> scratch = std::vector<float>(kPeriodSamples);

    StreamShared& shared() {
        return capture ? static_cast<StreamShared&>(*capture) : static_cast<StreamShared&>(*playback);
    }
};

}  // namespace

class SimCore {
  public:
    mutable std::mutex mutex;
    std::vector<SimDevice> devices;                   // guarded by mutex
    std::optional<std::string> listing_failure[2];    // guarded by mutex
    TimePoint now = Clock::now();                     // guarded by mutex
    std::chrono::microseconds remainder{0};           // guarded by mutex
    std::vector<std::shared_ptr<SimStream>> streams;  // guarded by mutex

    std::mutex realtime_mutex;
    std::thread realtime;  // guarded by realtime_mutex
    std::atomic<bool> realtime_stop{false};

    static int index(DeviceKind k) { return k == DeviceKind::Capture ? 0 : 1; }

    SimDevice* find(std::string_view id, DeviceKind kind) {
        for (auto& d : devices) {
            if (d.info.id == id && d.info.kind == kind) {
                return &d;
            }
        }
        return nullptr;
    }

    std::string default_id(DeviceKind kind) const {
        for (const auto& d : devices) {
            if (d.info.kind == kind && d.info.is_default) {
                return d.info.id;
            }
        }
        return {};
    }

    std::expected<std::vector<DeviceInfo>, AudioError> list(DeviceKind kind) const {
        if (const auto& failure = listing_failure[index(kind)]) {
            return std::unexpected(AudioError::backend(*failure));
        }
        std::vector<DeviceInfo> out;
        for (const auto& d : devices) {
            if (d.info.kind == kind) {
                out.push_back(d.info);
            }
        }
        return out;
    }

    // One device session opening on the stream's current device id.
    std::expected<void, AudioError> open_session(SimStream& s) {
        SimDevice* d = find(s.device_id, s.kind);
        if (d == nullptr) {
            return std::unexpected(AudioError::not_found(s.kind, s.query));
        }
        if (d->fail_next_open) {
            auto text = std::move(*d->fail_next_open);
            d->fail_next_open.reset();
            return std::unexpected(AudioError::backend(std::move(text)));
        }
        s.open = true;
        s.default_id = s.follows_default ? default_id(s.kind) : std::string();
        s.shared().set_device_name(d->info.name);
        return {};
    }

    void end_session(SimStream& s, const AudioError& error, bool was_open) {
        s.open = false;
        s.shared().set_last_error(error.display_text());
        if (was_open) {
            s.shared().device_failures.fetch_add(1);
            s.attempt = 0;
        }
        s.retry_at = now + reopen_delay(s.attempt);
    }

    void retry(SimStream& s) {
        if (auto list_now = list(s.kind)) {
            if (auto found = resolve_in(*list_now, s.kind, s.query)) {
                s.device_id = found->id;
            }
        }
        ++s.attempt;
        if (auto opened = open_session(s); !opened) {
            end_session(s, opened.error(), false);
        }
    }

    // Checks that a running session still has its device (and its default), ending it otherwise.
    bool session_alive(SimStream& s) {
        if (find(s.device_id, s.kind) == nullptr) {
            end_session(s, AudioError::backend("o dispositivo foi removido"), true);
            return false;
        }
        if (s.follows_default) {
            const std::string current = default_id(s.kind);
            if (!current.empty() && current != s.default_id) {
                end_session(s,
                            AudioError::backend(std::string("o dispositivo padrão ") +
                                                platform_words::kSystemOf + " mudou"),
                            true);
                return false;
            }
        }
        return true;
    }

    void step() {
        now += SimBackend::kPeriod;
        for (auto& d : devices) {
            d.period.assign(kPeriodSamples, 0.0f);
            if (d.info.kind == DeviceKind::Capture) {
                const std::size_t n = std::min(kPeriodSamples, d.input.size());
                std::copy_n(d.input.begin(), n, d.period.begin());
                d.input.erase(d.input.begin(), d.input.begin() + static_cast<std::ptrdiff_t>(n));
            }
        }
        for (auto& sp : streams) {
            SimStream& s = *sp;
            if (!s.open) {
                if (now >= s.retry_at) {
                    retry(s);
                }
                if (!s.open) {
                    continue;
                }
            }
            if (!session_alive(s)) {
                continue;
            }
            SimDevice* d = find(s.device_id, s.kind);
            if (s.capture) {
                s.capture->deliver(d->period, false, now);
            } else {
                s.pump->pump(s.scratch, now);
                for (std::size_t i = 0; i < kPeriodSamples; ++i) {
                    d->period[i] += s.scratch[i];
                }
            }
        }
        for (auto& d : devices) {
            if (d.info.kind == DeviceKind::Playback) {
                d.output.insert(d.output.end(), d.period.begin(), d.period.end());
                if (d.output.size() > kMaxRecorded) {
                    d.output.erase(d.output.begin(), d.output.begin() + static_cast<std::ptrdiff_t>(
                                                                            d.output.size() - kMaxRecorded));
                }
            }
        }
    }

    void unregister(const std::shared_ptr<SimStream>& s) {
        std::lock_guard lock(mutex);
        std::erase(streams, s);
    }
};

namespace {

class SimCaptureStream final : public CaptureStreamBase {
  public:
    SimCaptureStream(std::shared_ptr<SimCore> core, std::shared_ptr<SimStream> stream)
        : CaptureStreamBase(stream->capture,
                            [core] {
                                std::lock_guard lock(core->mutex);
                                return core->now;
                            }),
          core_(std::move(core)),
          stream_(std::move(stream)) {}
    ~SimCaptureStream() override {
        shared_->stop = true;
        core_->unregister(stream_);
        shared_->closed = true;
        shared_->wake();
    }

  private:
    std::shared_ptr<SimCore> core_;
    std::shared_ptr<SimStream> stream_;
};

class SimPlaybackStream final : public PlaybackStreamBase {
  public:
    SimPlaybackStream(std::shared_ptr<SimCore> core, std::shared_ptr<SimStream> stream)
        : PlaybackStreamBase(stream->playback,
                             [core] {
                                 std::lock_guard lock(core->mutex);
                                 return core->now;
                             }),
          core_(std::move(core)),
          stream_(std::move(stream)) {}
    ~SimPlaybackStream() override {
        shared_->stop = true;
        core_->unregister(stream_);
        shared_->closed = true;
    }

  private:
    std::shared_ptr<SimCore> core_;
    std::shared_ptr<SimStream> stream_;
};

std::expected<std::shared_ptr<SimStream>, AudioError> open_stream(SimCore& core, DeviceKind kind,
                                                                  std::string_view query) {
    std::lock_guard lock(core.mutex);
    auto devices = core.list(kind);
    if (!devices) {
        return std::unexpected(devices.error());
    }
    auto found = resolve_in(*devices, kind, query);
    if (!found) {
        return std::unexpected(found.error());
    }
    auto s = std::make_shared<SimStream>();
    s->kind = kind;
    s->query = std::string(query);
    s->follows_default = is_default_keyword(query);
    s->device_id = found->id;
    if (kind == DeviceKind::Capture) {
        s->capture = std::make_shared<CaptureShared>();
    } else {
        s->playback = std::make_shared<PlaybackShared>();
        s->pump = std::make_unique<PlaybackPump>(*s->playback);
    }
    // The first session must open; it is never retried.
    if (auto opened = core.open_session(*s); !opened) {
        return std::unexpected(opened.error());
    }
    core.streams.push_back(s);
    return s;
}

}  // namespace

SimBackend::SimBackend() : core_(std::make_shared<SimCore>()) {}

SimBackend::~SimBackend() {
    stop_realtime();
}

std::expected<std::vector<DeviceInfo>, AudioError> SimBackend::list_devices(DeviceKind kind) {
    std::lock_guard lock(core_->mutex);
    return core_->list(kind);
}

std::expected<std::unique_ptr<CaptureStream>, AudioError> SimBackend::open_capture(
    std::string_view device_name, const StreamOptions&) {
    auto s = open_stream(*core_, DeviceKind::Capture, device_name);
    if (!s) {
        return std::unexpected(s.error());
    }
    return std::make_unique<SimCaptureStream>(core_, std::move(*s));
}

std::expected<std::unique_ptr<PlaybackStream>, AudioError> SimBackend::open_playback(
    std::string_view device_name, const StreamOptions&) {
    auto s = open_stream(*core_, DeviceKind::Playback, device_name);
    if (!s) {
        return std::unexpected(s.error());
    }
    return std::make_unique<SimPlaybackStream>(core_, std::move(*s));
}

void SimBackend::add_device(const DeviceInfo& device) {
    std::lock_guard lock(core_->mutex);
    if (SimDevice* d = core_->find(device.id, device.kind)) {
        d->info = device;
    } else {
        SimDevice added;
        added.info = device;
        core_->devices.push_back(std::move(added));
    }
    if (device.is_default) {
        for (auto& d : core_->devices) {
            if (d.info.kind == device.kind && d.info.id != device.id) {
                d.info.is_default = false;
            }
        }
    }
}

void SimBackend::remove_device(std::string_view id) {
    std::lock_guard lock(core_->mutex);
    std::erase_if(core_->devices, [&](const SimDevice& d) { return d.info.id == id; });
}

void SimBackend::set_default(std::string_view id) {
    std::lock_guard lock(core_->mutex);
    for (const auto& target : core_->devices) {
        if (target.info.id != id) {
            continue;
        }
        const DeviceKind kind = target.info.kind;
        for (auto& d : core_->devices) {
            if (d.info.kind == kind) {
                d.info.is_default = d.info.id == id;
            }
        }
        return;
    }
}

void SimBackend::fail_listing(DeviceKind kind, std::optional<std::string> text) {
    std::lock_guard lock(core_->mutex);
    core_->listing_failure[SimCore::index(kind)] = std::move(text);
}

void SimBackend::fail_next_open(std::string_view id, std::string text) {
    std::lock_guard lock(core_->mutex);
    for (auto& d : core_->devices) {
        if (d.info.id == id) {
            d.fail_next_open = std::move(text);
        }
    }
}

void SimBackend::feed(std::string_view capture_id, std::span<const float> samples) {
    std::lock_guard lock(core_->mutex);
    if (SimDevice* d = core_->find(capture_id, DeviceKind::Capture)) {
        d->input.insert(d->input.end(), samples.begin(), samples.end());
    }
}

std::vector<float> SimBackend::take_output(std::string_view playback_id) {
    std::lock_guard lock(core_->mutex);
    SimDevice* d = core_->find(playback_id, DeviceKind::Playback);
    if (d == nullptr) {
        return {};
    }
    std::vector<float> out(d->output.begin(), d->output.end());
    d->output.clear();
    return out;
}

TimePoint SimBackend::now() const {
    std::lock_guard lock(core_->mutex);
    return core_->now;
}

void SimBackend::advance(std::chrono::microseconds duration) {
    std::lock_guard lock(core_->mutex);
    core_->remainder += duration;
    while (core_->remainder >= kPeriod) {
        core_->remainder -= kPeriod;
        core_->step();
    }
}

void SimBackend::run_realtime() {
    std::lock_guard lock(core_->realtime_mutex);
    if (core_->realtime.joinable()) {
        return;
    }
    core_->realtime_stop = false;
    core_->realtime = std::thread([this] {
        auto next = Clock::now();
        while (!core_->realtime_stop.load()) {
            next += kPeriod;
            std::this_thread::sleep_until(next);
            advance(kPeriod);
        }
    });
}

void SimBackend::stop_realtime() {
    std::lock_guard lock(core_->realtime_mutex);
    if (core_->realtime.joinable()) {
        core_->realtime_stop = true;
        core_->realtime.join();
    }
}

std::size_t SimBackend::open_streams() const {
    std::lock_guard lock(core_->mutex);
    return core_->streams.size();
}

}  // namespace vesk::audio::sim
