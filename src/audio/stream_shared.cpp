/*
 * Carries samples, settings and statistics between a stream's audio thread and the pipeline. On
 * capture, deliver() fills a ring and wakes read(), which empties it into the caller's vector. On
 * playback, write() and play_cue() fill two rings, while policies and taps wait in slots_ until
 * the audio thread picks them up with try_lock, so that it does not block on the pipeline.
 * Counters and position marks are atomics, and sample loss is counted in overruns rather than
 * returned as an error. The reopen delay used by the stream runner is computed at the end.
 */
#include "audio/stream_shared.h"

#include <algorithm>
#include <utility>

namespace vesk::audio {

void StreamShared::mark_started(TimePoint now) {
    // -1 means not started. The exchange succeeds only against that value, so later packets leave
    // the start time alone.
    std::int64_t expected = -1;
    start_ns_.compare_exchange_strong(expected, now.time_since_epoch().count(), std::memory_order_acq_rel);
}

void StreamShared::mark_device_started(TimePoint now) {
    // The flag lets only the first call through. That call overwrites a time set by
    // mark_started(), which afterwards finds a value other than -1 and changes nothing.
    if (!device_started_.exchange(true, std::memory_order_acq_rel)) {
        start_ns_.store(now.time_since_epoch().count(), std::memory_order_release);
    }
}

StreamStats StreamShared::base_stats(TimePoint now) const {
    StreamStats s;
    s.delivered_frames = delivered_frames.load();
    s.overruns = overruns.load();
    s.device_failures = device_failures.load();
    const std::int64_t start = start_ns_.load(std::memory_order_acquire);
    if (start >= 0) {
        const auto elapsed = now - TimePoint(Clock::duration(start));
        // A `now` at or before the start leaves both fields 0 instead of wrapping to a huge
        // unsigned value. An elapsed 2.5 s gives 2 seconds and 500,000,000 nanoseconds.
        if (elapsed.count() > 0) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
            s.elapsed_seconds = static_cast<std::uint64_t>(ns / 1'000'000'000);
            s.elapsed_nanoseconds = static_cast<std::uint32_t>(ns % 1'000'000'000);
        }
    }
    return s;
}

void StreamShared::set_device_name(std::string name) {
    texts_.lock()->device_name = std::move(name);
}

std::string StreamShared::device_name() const {
    return texts_.lock()->device_name;
}

void StreamShared::set_last_error(std::string text) {
    texts_.lock()->last_error = std::move(text);
}

std::string StreamShared::last_error() const {
    return texts_.lock()->last_error;
}

void CaptureShared::deliver(std::span<const float> samples, bool discontinuity, TimePoint now) {
    if (discontinuity) {
        overruns.fetch_add(1);
    }
    // A partly stored packet counts as one overrun, however many samples were lost. With a
    // discontinuity as well, the same packet adds two.
    if (ring.push(samples) < samples.size()) {
        overruns.fetch_add(1);
    }
    delivered_frames.fetch_add(samples.size());
    mark_started(now);
    wake();
}

void CaptureShared::wake() {
    // Notifying without the lock may let a wake-up slip past a reader that is about to wait; the reader's
    // 5 ms wait slice bounds the cost.
    wake_.notify_all();
}

std::expected<std::size_t, AudioError> CaptureShared::read(std::vector<float>& dest,
                                                           std::chrono::milliseconds timeout) {
    const auto deadline = clock->now() + timeout;
    for (;;) {
        std::size_t available = ring.size();
        // A reader that fell behind skips ahead to about the last kReadBacklogSamples, at the cost
        // of one overrun. The size is read again because the audio thread may have pushed more
        // meanwhile.
        if (available > kReadBacklogSamples) {
            ring.discard(available - kReadBacklogSamples);
            overruns.fetch_add(1);
            available = ring.size();
        }
        if (available > 0) {
            const std::size_t old = dest.size();
            dest.resize(old + available);
            const std::size_t got = ring.pop(std::span<float>(dest.data() + old, available));
            // Cuts off the part pop() did not fill, so no zero samples are left at the end of
            // dest.
            dest.resize(old + got);
            return got;
        }
        // Looked at only after the ring was found empty, so audio still queued is handed out
        // before the closed error.
        if (closed.load(std::memory_order_acquire)) {
            return std::unexpected(AudioError::stream_closed());
        }
        const auto now = clock->now();
        // A time-out is not an error: it returns 0 and leaves dest as it was. With a zero timeout,
        // read() still takes what is already there.
        if (now >= deadline) {
            return 0;
        }
        MutexLock lock(wake_mutex_);
        clock->wait_until(lock, wake_, std::min<TimePoint>(deadline, now + std::chrono::milliseconds(5)));
    }
}

PlaybackShared::PlaybackShared() = default;

std::expected<void, AudioError> PlaybackShared::write(std::span<const float> samples) {
    if (closed.load(std::memory_order_acquire)) {
        return std::unexpected(AudioError::stream_closed());
    }
    if (input.push(samples) < samples.size()) {
        overruns.fetch_add(1);
    }
    return {};
}

void PlaybackShared::clear() {
    // The + 1 keeps a clear at position 0 apart from 0, which means none. Nothing is removed here;
    // samples written later lie past the mark.
    clear_marker.store(input.write_position() + 1, std::memory_order_release);
}

void PlaybackShared::set_policy(const PlayoutPolicy& policy) {
    // Replaces a policy not yet taken, so the audio thread gets only the newest.
    slots_.lock()->pending_policy = policy;
}

void PlaybackShared::set_gain(float gain) {
    // A gain of 0.25 is stored as 0.75; gains above 1 give 0 and negative ones give 1.
    attenuation.store(std::clamp(1.0f - gain, 0.0f, 1.0f), std::memory_order_relaxed);
}

std::expected<void, AudioError> PlaybackShared::play_cue(std::span<const float> samples) {
    if (closed.load(std::memory_order_acquire)) {
        return std::unexpected(AudioError::stream_closed());
    }
    // Marked before the samples are pushed: the playback thread drops whatever precedes the mark, so an
    // older cue never plays after the start of this one.
    cue_start.store(cue.write_position() + 1, std::memory_order_release);
    if (cue.push(samples) < samples.size()) {
        overruns.fetch_add(1);
    }
    return {};
}

std::unique_ptr<TapReader> PlaybackShared::take_tap() {
    auto ring = std::make_shared<SampleRing>(kTapRingSamples);
    std::shared_ptr<SampleRing> old_pending;
    std::shared_ptr<SampleRing> retired;
    {
        const auto slots = slots_.lock();
        // Moved into locals declared outside the block, so that the rings are released after the
        // lock is.
        old_pending = std::move(slots->pending_tap);
        retired = std::move(slots->retired_tap);
        slots->pending_tap = ring;
        slots->tap_pending = true;
    }
    // The replaced rings are freed here, on the pipeline thread, never on the audio thread.
    return std::make_unique<TapReader>(std::move(ring), latency_cell());
}

std::chrono::microseconds PlaybackShared::queued_duration() const {
    const auto samples = input.size() + published_queue.load(std::memory_order_relaxed);
    // Multiplied before dividing to keep fractions of a second: half of kSampleRateHz samples
    // gives 500,000 µs.
    return std::chrono::microseconds(samples * 1'000'000 / kSampleRateHz);
}

StreamStats PlaybackShared::stats(TimePoint now) const {
    StreamStats s = base_stats(now);
    s.underrun_in_speech_samples = underrun_in_speech.load();
    s.trimmed_samples = trimmed.load();
    s.shortened_pause_samples = shortened_pause.load();
    return s;
}

std::optional<PlayoutPolicy> PlaybackShared::take_pending_policy() {
    auto slots = slots_.try_lock();
    // A busy lock looks the same as no policy; a pending one stays in its slot for the next call.
    if (!slots || !(*slots)->pending_policy) {
        return std::nullopt;
    }
    return std::exchange((*slots)->pending_policy, std::nullopt);
}

void PlaybackShared::install_pending_tap(std::shared_ptr<SampleRing>& installed) {
    auto slots = slots_.try_lock();
    if (!slots || !(*slots)->tap_pending) {
        return;
    }
    // Swaps only: the old ring's last reference must not be dropped on this thread.
    std::swap((*slots)->retired_tap, installed);
    // take_tap() emptied retired_tap when it set this ring pending, so `installed` is null after
    // the first swap. This one installs the new ring and leaves pending_tap null.
    std::swap(installed, (*slots)->pending_tap);
    (*slots)->tap_pending = false;
}

}  // namespace vesk::audio

#include "audio/stream_base.h"

namespace vesk::audio {

std::chrono::milliseconds reopen_delay(unsigned attempt) {
    // Attempts 0 to 3 give 200, 400, 800 and 1600 ms. The next doubling would be 3200, over the
    // limit, and the test also keeps the shift small for large attempt numbers.
    if (attempt >= 4) {
        return std::chrono::milliseconds(2000);
    }
    return std::chrono::milliseconds(200 << attempt);
}

}  // namespace vesk::audio
