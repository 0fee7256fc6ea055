/*
 * Runs scripted audio devices and their streams in lockstep with a manual clock. The backend, the
 * stream handles and the session sources share one SimCore, whose mutex guards the devices and the
 * stream list. Opening a stream resolves the device, registers a SimStream and starts a runner,
 * whose session then blocks on session_changed. For each period, advance() moves the clock, lets
 * the stream threads settle, moves the audio in step() and settles again. A session ends when
 * step() finds its device or default changed, or when its handle is destroyed.
 */
#include "audio/sim/sim_backend.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <thread>

#include "audio/device_matching.h"
#include "audio/platform_words.h"
#include "audio/playback_pump.h"
#include "audio/stream_base.h"
#include "audio/stream_runner.h"
#include "common/mutex.h"

namespace vesk::audio::sim {
namespace {

constexpr std::size_t kPeriodSamples = kBlockSamples;
// Sixty seconds of samples. step() drops the oldest beyond this, so a long run in which nobody
// calls take_output() stays bounded in memory.
constexpr std::size_t kMaxRecorded = 60 * kSampleRateHz;

struct SimDevice {
    DeviceInfo info;
    std::deque<float> input;   // capture: what the device will capture
    std::deque<float> output;  // playback: what was played on it
    std::optional<std::string> fail_next_open;
    std::vector<float> period;  // this period's captured or mixed samples
};

// The stream's own view of the backend's clock: it records the deadline of the wait in progress, so that
// the backend can tell a thread that waits for a later time from one that still has work to do.
class WatchedClock final : public TimeSource {
  public:
    explicit WatchedClock(TimeSource& inner) : inner_(inner) {}

    TimePoint now() override { return inner_.now(); }
    bool wait_until(MutexLock& lock, ConditionVariable& cv, TimePoint deadline) override {
        // The deadline is published before blocking and cleared after waking, so in between other
        // threads can read what this one waits for without taking its lock.
        waiting_until_.store(deadline.time_since_epoch().count());
        const bool before = inner_.wait_until(lock, cv, deadline);
        waiting_until_.store(kNotWaiting);
        return before;
    }
    using TimeSource::wait_until;
    bool follows_steady_clock() const override { return inner_.follows_steady_clock(); }
    std::shared_ptr<void> on_deadline(TimePoint deadline, std::function<void()> fire) override {
        return inner_.on_deadline(deadline, std::move(fire));
    }

    // Blocked in a wait that the clock has not reached yet.
    bool waits_beyond(TimePoint now) const {
        const auto until = waiting_until_.load();
        // A deadline equal to now does not count as waiting. For a wait until 30 ms, this is true
        // with the clock at 20 ms and false at 30 ms, even if the thread has not woken yet, so the
        // settle loops keep waiting for it to act.
        return until != kNotWaiting && until > now.time_since_epoch().count();
    }

  private:
    static constexpr TimePoint::rep kNotWaiting = std::numeric_limits<TimePoint::rep>::min();
    TimeSource& inner_;
    std::atomic<TimePoint::rep> waiting_until_{kNotWaiting};
};

// Its session fields (open, in_session, ended, device_id, default_id) are the backend's, under
// SimCore::mutex; the analysis cannot tie them to that mutex, since a stream does not name its backend.
struct SimStream {
    explicit SimStream(TimeSource& clock) : runner_clock(clock), reader_clock(clock) {}

    DeviceKind kind = DeviceKind::Capture;
    std::string query;
    bool follows_default = false;
    std::string device_id;
    std::string default_id;           // the default device when the session opened (default keyword only)
    bool open = false;                // a session runs
    bool in_session = false;          // its thread waits for the session to end
    std::optional<AudioError> ended;  // why the backend ended the session
    // One of capture and playback is set, according to kind, before the stream is registered;
    // shared() relies on that. The pump exists for playback alone.
    std::shared_ptr<CaptureShared> capture;
    std::shared_ptr<PlaybackShared> playback;
    std::unique_ptr<PlaybackPump> pump;
    std::vector<float> scratch = std::vector<float>(kPeriodSamples);
    // The runner's thread and the capture reader each need their own clock, since a WatchedClock
    // holds a single deadline and one thread's wait would overwrite the other's. settle_runners()
    // looks at the first, settle_readers() at the second.
    WatchedClock runner_clock;
    WatchedClock reader_clock;

    StreamShared& shared() {
        return capture ? static_cast<StreamShared&>(*capture) : static_cast<StreamShared&>(*playback);
    }
};

}  // namespace

class SimCore {
  public:
    ManualTimeSource clock;
    mutable Mutex mutex;
    ConditionVariable session_changed;  // a session ended, or a stream stopped
    std::vector<SimDevice> devices VESK_GUARDED_BY(mutex);
    std::optional<std::string> listing_failure[2] VESK_GUARDED_BY(mutex);
    std::chrono::microseconds remainder VESK_GUARDED_BY(mutex) = std::chrono::microseconds(0);
    std::vector<std::shared_ptr<SimStream>> streams VESK_GUARDED_BY(mutex);

    // Kept apart from mutex because stop_realtime() holds it while joining a thread whose
    // advance() takes mutex; with one mutex for both, the join would never finish.
    Mutex realtime_mutex;
    std::thread realtime VESK_GUARDED_BY(realtime_mutex);
    std::atomic<bool> realtime_stop{false};

    static int index(DeviceKind k) { return k == DeviceKind::Capture ? 0 : 1; }

    SimDevice* find(std::string_view id, DeviceKind kind) VESK_REQUIRES(mutex) {
        for (auto& d : devices) {
            if (d.info.id == id && d.info.kind == kind) {
                return &d;
            }
        }
        return nullptr;
    }

    // Empty when no device of the kind carries the default flag, which session_alive() treats as
    // "no change".
    std::string default_id(DeviceKind kind) const VESK_REQUIRES(mutex) {
        for (const auto& d : devices) {
            if (d.info.kind == kind && d.info.is_default) {
                return d.info.id;
            }
        }
        return {};
    }

    std::expected<std::vector<DeviceInfo>, AudioError> list(DeviceKind kind) const VESK_REQUIRES(mutex) {
        // Opening and re-resolving a stream also go through list(), so a scripted listing failure
        // makes them fail too, not just list_devices().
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
    std::expected<void, AudioError> open_session(SimStream& s) VESK_REQUIRES(mutex) {
        SimDevice* d = find(s.device_id, s.kind);
        if (d == nullptr) {
            return std::unexpected(AudioError::not_found(s.kind, s.query));
        }
        if (d->fail_next_open) {
            // The failure is used up here: the text is taken and the flag cleared, so the
            // following attempt on this device can open.
            auto text = std::move(*d->fail_next_open);
            d->fail_next_open.reset();
            return std::unexpected(AudioError::backend(std::move(text)));
        }
        s.open = true;
        s.in_session = true;
        s.ended.reset();
        s.default_id = s.follows_default ? default_id(s.kind) : std::string();
        return {};
    }

    // Called from step(), on the clock's thread. Clearing in_session here, rather than when the
    // stream's thread wakes, keeps settle_runners() from taking that thread as idle before it has
    // seen the error. ended must be set whenever open is cleared this way, since run_session()
    // reads it.
    void end_session(SimStream& s, AudioError error) VESK_REQUIRES(mutex) {
        s.open = false;
        s.in_session = false;  // its thread has work to do until it waits again
        s.ended = std::move(error);
        session_changed.notify_all();
    }

    // Checks that a running session still has its device (and its default), ending it otherwise.
    bool session_alive(SimStream& s) VESK_REQUIRES(mutex) {
        if (find(s.device_id, s.kind) == nullptr) {
            end_session(s, AudioError::backend("o dispositivo foi removido"));
            return false;
        }
        if (s.follows_default) {
            const std::string current = default_id(s.kind);
            // With no default at the moment, the session stays on its device; it ends only once
            // another device has become the default.
            if (!current.empty() && current != s.default_id) {
                end_session(s, AudioError::backend(std::string("o dispositivo padrão ") +
                                                   platform_words::kSystemOf + " mudou"));
                return false;
            }
        }
        return true;
    }

    // One device period: first each capture device's input is taken, then the streams are served,
    // then playback is recorded. All streams on one capture device get the same samples, and the
    // recording must come last because playback streams add into the period buffer.
    void step(TimePoint now) VESK_REQUIRES(mutex) {
        for (auto& d : devices) {
            // Starting from zeros pads a short input with silence and gives playback streams an
            // empty mix to add to.
            d.period.assign(kPeriodSamples, 0.0f);
            if (d.info.kind == DeviceKind::Capture) {
                const std::size_t n = std::min(kPeriodSamples, d.input.size());
                std::copy_n(d.input.begin(), n, d.period.begin());
                // Input is used up even if no stream is open on the device, as on a real
                // microphone that nobody records.
                d.input.erase(d.input.begin(), d.input.begin() + static_cast<std::ptrdiff_t>(n));
            }
        }
        for (auto& sp : streams) {
            SimStream& s = *sp;
            if (!s.open || !session_alive(s)) {
                continue;
            }
            // Not null here: session_alive() has just found the same device and the mutex is still
            // held.
            SimDevice* d = find(s.device_id, s.kind);
            if (s.capture) {
                s.capture->deliver(d->period, false, now);
            } else {
                s.pump->pump(s.scratch, now);
                for (std::size_t i = 0; i < kPeriodSamples; ++i) {
                    // Streams on the same device are summed without clamping, so two streams at
                    // 0.75 are recorded as 1.5.
                    d->period[i] += s.scratch[i];
                }
            }
        }
        for (auto& d : devices) {
            if (d.info.kind == DeviceKind::Playback) {
                // A period is recorded even when no stream plays, so the output keeps pace with
                // the clock, with silence in the gaps.
                d.output.insert(d.output.end(), d.period.begin(), d.period.end());
                if (d.output.size() > kMaxRecorded) {
                    d.output.erase(d.output.begin(), d.output.begin() + static_cast<std::ptrdiff_t>(
                                                                            d.output.size() - kMaxRecorded));
                }
            }
        }
    }

    // Until every stream thread waits for something the clock or the backend has not done yet.
    void settle_runners() VESK_EXCLUDES(mutex) {
        // The limit is on the wall clock, since the simulated one stands still during this loop.
        // When it passes, the method returns without an error, so a stuck stream thread delays the
        // caller but does not hang it.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            {
                const MutexLock lock(mutex);
                const TimePoint now = clock.now();
                // A stream is idle when it sits in a session, waits for a time still ahead (such
                // as its back-off), or is closed. Anything else means its thread still has
                // something to do at this instant.
                const bool idle = std::all_of(streams.begin(), streams.end(), [&](const auto& s) {
                    return s->in_session || s->runner_clock.waits_beyond(now) || s->shared().closed.load();
                });
                if (idle) {
                    return;
                }
            }
            if (std::chrono::steady_clock::now() > limit) {
                return;
            }
            // Slept with the mutex released, because the stream threads need it to open or leave a
            // session.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }

    void stop(SimStream& s) VESK_EXCLUDES(mutex) {
        {
            const MutexLock lock(mutex);
            // Set under the mutex so that it cannot fall between run_session()'s check of the flag
            // and its wait, where the notification would be lost.
            s.shared().stop = true;
        }
        session_changed.notify_all();
    }

    void unregister(const std::shared_ptr<SimStream>& s) VESK_EXCLUDES(mutex) {
        const MutexLock lock(mutex);
        std::erase(streams, s);
    }
};

namespace {

// Device sessions of one simulated stream, run by its StreamRunner: a session lasts until the backend
// ends it (device gone, default changed) or the stream stops.
class SimSessions final : public SessionSource {
  public:
    SimSessions(std::shared_ptr<SimCore> core, std::shared_ptr<SimStream> stream)
        : core_(std::move(core)), stream_(std::move(stream)) {}

    std::expected<void, AudioError> run_session(const DeviceInfo& device,
                                                const std::function<void()>& opened) override {
        SimStream& s = *stream_;
        MutexLock lock(core_->mutex);
        s.device_id = device.id;
        if (auto started = core_->open_session(s); !started) {
            return std::unexpected(started.error());
        }
        // The callback runs without the mutex. The session may end or be stopped meanwhile, which
        // is why the loop below checks its condition before the first wait.
        lock.unlock();
        opened();
        lock.lock();
        while (s.open && !s.shared().stop.load()) {
            core_->session_changed.wait(lock);
        }
        s.in_session = false;
        // Still open means the loop ended because of the stop, which is a normal end. Otherwise
        // end_session() closed it and left the reason in ended.
        if (s.open) {
            s.open = false;
            return {};
        }
        auto error = std::move(*s.ended);
        s.ended.reset();
        return std::unexpected(std::move(error));
    }

    std::optional<DeviceInfo> re_resolve() override {
        const MutexLock lock(core_->mutex);
        auto devices = core_->list(stream_->kind);
        if (!devices) {
            return std::nullopt;
        }
        // The search uses the original query, not the last id, so a device that returns under
        // another id, or a new default, can be picked up.
        auto found = resolve_in(*devices, stream_->kind, stream_->query);
        if (!found) {
            return std::nullopt;
        }
        return std::move(*found);
    }

  private:
    std::shared_ptr<SimCore> core_;
    std::shared_ptr<SimStream> stream_;
};

std::function<TimePoint()> clock_of(const std::shared_ptr<SimCore>& core) {
    // The lambda holds its own reference to the core, so the clock stays valid for as long as the
    // function is kept.
    return [core] { return core->clock.now(); };
}

// Stops and unregisters its stream before the shared state goes.
template <class Base, auto SharedState>
class SimStreamHandle final : public Base {
  public:
    // The base is built before the members, so it reads stream and core before they are moved
    // from. SharedState selects the capture or playback half that the base works on.
    SimStreamHandle(std::shared_ptr<SimCore> core, std::shared_ptr<SimStream> stream,
                    std::unique_ptr<StreamRunner> runner)
        : Base((*stream).*SharedState, clock_of(core)),
          core_(std::move(core)),
          stream_(std::move(stream)),
          runner_(std::move(runner)) {}
    ~SimStreamHandle() override {
        // The order matters: the stop wakes a thread blocked in run_session(), then the runner is
        // destroyed, and only then does the stream leave the list that step() walks.
        core_->stop(*stream_);
        runner_.reset();
        core_->unregister(stream_);
    }

  private:
    std::shared_ptr<SimCore> core_;
    std::shared_ptr<SimStream> stream_;
    std::unique_ptr<StreamRunner> runner_;
};

using SimCaptureStream = SimStreamHandle<CaptureStreamBase, &SimStream::capture>;
using SimPlaybackStream = SimStreamHandle<PlaybackStreamBase, &SimStream::playback>;

struct Opened {
    std::shared_ptr<SimStream> stream;
    std::unique_ptr<StreamRunner> runner;
};

std::expected<Opened, AudioError> open_stream(const std::shared_ptr<SimCore>& core, DeviceKind kind,
                                              std::string_view query) {
    auto s = std::make_shared<SimStream>(core->clock);
    DeviceInfo device;
    {
        const MutexLock lock(core->mutex);
        auto devices = core->list(kind);
        if (!devices) {
            return std::unexpected(devices.error());
        }
        auto found = resolve_in(*devices, kind, query);
        if (!found) {
            return std::unexpected(found.error());
        }
        device = std::move(*found);
        s->kind = kind;
        s->query = std::string(query);
        s->follows_default = is_default_keyword(query);
        s->device_id = device.id;
        if (kind == DeviceKind::Capture) {
            s->capture = std::make_shared<CaptureShared>();
            // Waits that go through the shared state's clock are recorded here, which lets
            // settle_readers() see whether the reader is waiting for more.
            s->capture->clock = &s->reader_clock;
        } else {
            s->playback = std::make_shared<PlaybackShared>();
            s->pump = std::make_unique<PlaybackPump>(*s->playback);
        }
        // Registered before the runner starts, so a session that opens at once is already known to
        // step(). The mutex is released before the start because run_session() takes it.
        core->streams.push_back(s);
    }
    RunnerSettings settings;
    settings.realtime_priority = false;
    settings.clock = &s->runner_clock;
    // The first session must open; it is never retried.
    auto runner = StreamRunner::start(s->capture ? std::static_pointer_cast<StreamShared>(s->capture)
                                                 : std::static_pointer_cast<StreamShared>(s->playback),
                                      std::make_unique<SimSessions>(core, s), std::move(device), settings);
    if (!runner) {
        // Without this, a stream whose first session failed would stay in the list and be counted
        // by open_streams().
        core->unregister(s);
        return std::unexpected(runner.error());
    }
    return Opened{std::move(s), std::move(*runner)};
}

}  // namespace

SimBackend::SimBackend() : core_(std::make_shared<SimCore>()) {}

SimBackend::~SimBackend() {
    // The background thread uses this object, so it must be joined first. The core itself may live
    // on in stream handles that outlast the backend.
    stop_realtime();
}

std::expected<std::vector<DeviceInfo>, AudioError> SimBackend::list_devices(DeviceKind kind) {
    const MutexLock lock(core_->mutex);
    return core_->list(kind);
}

std::expected<std::unique_ptr<CaptureStream>, AudioError> SimBackend::open_capture(
    std::string_view device_name, const StreamOptions&) {
    auto s = open_stream(core_, DeviceKind::Capture, device_name);
    if (!s) {
        return std::unexpected(s.error());
    }
    return std::make_unique<SimCaptureStream>(core_, std::move(s->stream), std::move(s->runner));
}

std::expected<std::unique_ptr<PlaybackStream>, AudioError> SimBackend::open_playback(
    std::string_view device_name, const StreamOptions&) {
    auto s = open_stream(core_, DeviceKind::Playback, device_name);
    if (!s) {
        return std::unexpected(s.error());
    }
    return std::make_unique<SimPlaybackStream>(core_, std::move(s->stream), std::move(s->runner));
}

void SimBackend::add_device(const DeviceInfo& device) {
    const MutexLock lock(core_->mutex);
    if (SimDevice* d = core_->find(device.id, device.kind)) {
        // Only the description is replaced; queued input, recorded output and a pending open
        // failure stay with the device.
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
    const MutexLock lock(core_->mutex);
    // Matches the id in both kinds, and the device's queued audio goes with it. An open session
    // notices the loss in the next step().
    std::erase_if(core_->devices, [&](const SimDevice& d) { return d.info.id == id; });
}

// An unknown id changes nothing. Streams that follow the default notice the change in the next
// period, not here.
void SimBackend::set_default(std::string_view id) {
    const MutexLock lock(core_->mutex);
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
    const MutexLock lock(core_->mutex);
    core_->listing_failure[SimCore::index(kind)] = std::move(text);
}

void SimBackend::fail_next_open(std::string_view id, std::string text) {
    const MutexLock lock(core_->mutex);
    for (auto& d : core_->devices) {
        if (d.info.id == id) {
            d.fail_next_open = std::move(text);
        }
    }
}

void SimBackend::feed(std::string_view capture_id, std::span<const float> samples) {
    const MutexLock lock(core_->mutex);
    // Samples for an unknown device are dropped. Known ones queue up and step() takes them a
    // period at a time.
    if (SimDevice* d = core_->find(capture_id, DeviceKind::Capture)) {
        d->input.insert(d->input.end(), samples.begin(), samples.end());
    }
}

std::vector<float> SimBackend::take_output(std::string_view playback_id) {
    const MutexLock lock(core_->mutex);
    SimDevice* d = core_->find(playback_id, DeviceKind::Playback);
    if (d == nullptr) {
        return {};
    }
    std::vector<float> out(d->output.begin(), d->output.end());
    d->output.clear();
    return out;
}

TimePoint SimBackend::now() const {
    return core_->clock.now();
}

ManualTimeSource& SimBackend::clock() const {
    return core_->clock;
}

void SimBackend::advance(std::chrono::microseconds duration) {
    std::size_t periods = 0;
    {
        const MutexLock lock(core_->mutex);
        // With 10 ms periods, advance(25 ms) runs two and keeps 5 ms; a following advance(5 ms)
        // makes 10 ms and runs one more.
        core_->remainder += duration;
        periods = static_cast<std::size_t>(core_->remainder / kPeriod);
        core_->remainder -= periods * kPeriod;
    }
    for (std::size_t i = 0; i < periods; ++i) {
        // The clock moves first and the reopens due at this instant happen, then the devices run.
        const TimePoint now = core_->clock.now() + kPeriod;
        core_->clock.advance_to(now);
        // A stream whose back-off ends at this instant reopens here, in time to take part in this
        // period's step().
        core_->settle_runners();
        {
            const MutexLock lock(core_->mutex);
            core_->step(now);
        }
        // Sessions that step() has just ended are handled before the clock moves again, so each
        // back-off starts at the period in which the loss happened.
        core_->settle_runners();
    }
}

bool SimBackend::settle_readers(std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Holding references lets the wake-ups below run after the mutex is released, even if a
        // stream is unregistered meanwhile.
        std::vector<std::shared_ptr<CaptureShared>> behind;
        {
            const MutexLock lock(core_->mutex);
            const TimePoint now = core_->clock.now();
            for (const auto& s : core_->streams) {
                // An empty ring is not enough: the reader may have taken the samples and still be
                // working on them. It has caught up once it also waits for a later time.
                if (s->capture && !s->capture->closed.load() &&
                    !(s->capture->ring.size() == 0 && s->reader_clock.waits_beyond(now))) {
                    behind.push_back(s->capture);
                }
            }
        }
        if (behind.empty()) {
            return true;
        }
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        // A reader may have just missed the wake-up of a delivery (it is sent without the reader's lock).
        for (const auto& c : behind) {
            c->wake();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

void SimBackend::run_realtime() {
    const MutexLock lock(core_->realtime_mutex);
    // A second call while the thread runs does nothing. After stop_realtime() has joined it, a new
    // one can start.
    if (core_->realtime.joinable()) {
        return;
    }
    core_->realtime_stop = false;
    core_->realtime = std::thread([this] {
        auto next = Clock::now();
        while (!core_->realtime_stop.load()) {
            // The schedule adds up from the start time instead of from each wake-up, so a slow
            // period shortens the next sleep and the clock does not drift.
            next += kPeriod;
            std::this_thread::sleep_until(next);
            advance(kPeriod);
        }
    });
}

void SimBackend::stop_realtime() {
    const MutexLock lock(core_->realtime_mutex);
    if (core_->realtime.joinable()) {
        core_->realtime_stop = true;
        // The flag is read once per period, so the join waits for the current sleep and advance()
        // to finish.
        core_->realtime.join();
    }
}

std::size_t SimBackend::open_streams() const {
    const MutexLock lock(core_->mutex);
    // Counts registered streams, including one between sessions that is waiting to reopen its
    // device.
    return core_->streams.size();
}

}  // namespace vesk::audio::sim
