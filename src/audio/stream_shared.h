#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_error.h"
#include "audio/audio_format.h"
#include "audio/playout_policy.h"
#include "audio/sample_ring.h"
#include "audio/stream_stats.h"
#include "audio/tap_reader.h"
#include "common/guarded.h"
#include "common/mutex.h"
#include "common/time_source.h"

namespace vesk::audio {

// State shared by a stream object (pipeline side) and its audio thread.
class StreamShared {
  public:
    virtual ~StreamShared() = default;
    // Wakes whoever waits on the pipeline side (a capture reader); called when the audio thread ends.
    virtual void wake() {}

    std::atomic<std::uint64_t> delivered_frames{0};
    std::atomic<std::uint64_t> overruns{0};
    std::atomic<std::uint64_t> device_failures{0};
    std::atomic<bool> stop{false};    // set by the stream's drop or an open time-out
    std::atomic<bool> closed{false};  // the audio thread has ended

    // Set once, at the first audio delivered.
    void mark_started(TimePoint now);
    // The device itself began to play, which a sound server may do long after taking the first write (a
    // suspended sink waking up): the elapsed time counts from here instead, once per stream, so that the
    // delivered fraction does not read that wait as lost audio.
    void mark_device_started(TimePoint now);
    StreamStats base_stats(TimePoint now) const;

    // The device latency the backend reports (the audio thread sets it); none until reported.
    void set_latency(std::chrono::microseconds latency) { latency_->set(latency); }
    std::optional<std::chrono::microseconds> latency() const { return latency_->get(); }
    std::shared_ptr<const LatencyCell> latency_cell() const { return latency_; }

    void set_device_name(std::string name);
    std::string device_name() const;
    void set_last_error(std::string text);
    std::string last_error() const;

  private:
    std::atomic<std::int64_t> start_ns_{-1};
    std::atomic<bool> device_started_{false};
    std::shared_ptr<LatencyCell> latency_ = std::make_shared<LatencyCell>();
    struct Texts {
        std::string device_name;
        std::string last_error;
    };
    Guarded<Texts> texts_;
};

class CaptureShared : public StreamShared {
  public:
    SampleRing ring{kCaptureRingSamples};
    // What read() measures its time-out on; set before the stream is shared.
    TimeSource* clock = &steady_time();

    // Audio thread: one packet from the device.
    void deliver(std::span<const float> samples, bool discontinuity, TimePoint now);
    // Pipeline thread: appends everything available, waiting up to timeout for something to arrive.
    std::expected<std::size_t, AudioError> read(std::vector<float>& dest, std::chrono::milliseconds timeout);
    void wake() override;

  private:
    Mutex wake_mutex_;  // guards nothing: read() waits on `wake_` under it
    ConditionVariable wake_;
};

class PlaybackShared : public StreamShared {
  public:
    PlaybackShared();

    SampleRing input{kPlaybackRingSamples};
    std::atomic<std::uint64_t> clear_marker{0};  // write position + 1 at the last clear; 0 = none
    // Cues: one writer at a time (the pipeline holds its playback lock), the playback thread mixes them.
    SampleRing cue{kCueRingSamples};
    std::atomic<std::uint64_t> cue_start{0};  // cue write position + 1 where the newest cue begins; 0 = none
    std::atomic<float> attenuation{0.0f};     // 1 - gain
    std::atomic<std::uint64_t> published_queue{0};
    std::atomic<std::uint64_t> underrun_in_speech{0};
    std::atomic<std::uint64_t> trimmed{0};
    std::atomic<std::uint64_t> shortened_pause{0};

    // Pipeline thread.
    std::expected<void, AudioError> write(std::span<const float> samples);
    void clear();
    void set_policy(const PlayoutPolicy& policy);
    void set_gain(float gain);
    std::expected<void, AudioError> play_cue(std::span<const float> samples);
    std::unique_ptr<TapReader> take_tap();
    std::chrono::microseconds queued_duration() const;
    StreamStats stats(TimePoint now) const;

    // Audio thread: take the pending hand-overs without waiting (nothing when the slot is busy).
    std::optional<PlayoutPolicy> take_pending_policy();
    // Installs a pending tap into *installed, handing the replaced one back for the pipeline to free.
    void install_pending_tap(std::shared_ptr<SampleRing>& installed);

  private:
    struct Slots {
        std::optional<PlayoutPolicy> pending_policy;
        std::shared_ptr<SampleRing> pending_tap;
        bool tap_pending = false;
        std::shared_ptr<SampleRing> retired_tap;  // freed by the pipeline thread
    };
    Guarded<Slots> slots_;
};

}  // namespace vesk::audio
