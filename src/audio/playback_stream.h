#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "audio/audio_error.h"
#include "audio/playout_policy.h"
#include "audio/stream_stats.h"
#include "audio/tap_reader.h"

namespace vesk::audio {

// 48 kHz mono float audio to one playback device, through a playout (jitter) buffer. Every call is cheap
// and never waits for the audio thread. Dropping the stream stops its thread.
class PlaybackStream {
  public:
    virtual ~PlaybackStream() = default;

    // Queues samples for playback; what does not fit the 2 s input ring is dropped and counted as an
    // overrun. Stream closed once the audio thread ended.
    virtual std::expected<void, AudioError> write(std::span<const float> samples) = 0;
    // Audio written but not yet given to the device.
    virtual std::chrono::microseconds queued_duration() const = 0;
    // Discards everything written so far that the device has not taken yet.
    virtual void clear() = 0;
    virtual void set_policy(const PlayoutPolicy& policy) = 0;
    // Output gain 0..1, ramped over 20 ms.
    virtual void set_gain(float gain) = 0;
    // A short sound mixed over whatever plays, from the next device request on, whole: it bypasses the
    // playout queue (no prebuffer, no trim, no clear) and the gain. It replaces a cue still playing; an
    // empty one just stops it. Up to 1 s; the rest is dropped.
    virtual std::expected<void, AudioError> play_cue(std::span<const float> samples) = 0;
    // A new tap on the output; any previous tap stops receiving.
    virtual std::unique_ptr<TapReader> take_tap() = 0;
    virtual StreamStats stats() const = 0;
    virtual std::string device_name() const = 0;
    virtual std::string last_error() const = 0;
};

}  // namespace vesk::audio
