#pragma once

#include <functional>
#include <memory>

#include "audio/capture_stream.h"
#include "audio/playback_stream.h"
#include "audio/stream_shared.h"

namespace vesk::audio {

// The pipeline side of a capture stream, shared by every backend; a backend adds the thread or driver
// that fills the shared state, and stops it in its destructor.
class CaptureStreamBase : public CaptureStream {
  public:
    CaptureStreamBase(std::shared_ptr<CaptureShared> shared, std::function<TimePoint()> now)
        : shared_(std::move(shared)), now_(std::move(now)) {}

    std::expected<std::size_t, AudioError> read(std::vector<float>& dest,
                                                std::chrono::milliseconds timeout) override {
        return shared_->read(dest, timeout);
    }
    StreamStats stats() const override { return shared_->base_stats(now_()); }
    std::optional<std::chrono::microseconds> latency() const override { return shared_->latency(); }
    std::string device_name() const override { return shared_->device_name(); }
    std::string last_error() const override { return shared_->last_error(); }

  protected:
    std::shared_ptr<CaptureShared> shared_;
    std::function<TimePoint()> now_;
};

class PlaybackStreamBase : public PlaybackStream {
  public:
    PlaybackStreamBase(std::shared_ptr<PlaybackShared> shared, std::function<TimePoint()> now)
        : shared_(std::move(shared)), now_(std::move(now)) {}

    std::expected<void, AudioError> write(std::span<const float> samples) override {
        return shared_->write(samples);
    }
    std::chrono::microseconds queued_duration() const override { return shared_->queued_duration(); }
    void clear() override { shared_->clear(); }
    void set_policy(const PlayoutPolicy& policy) override { shared_->set_policy(policy); }
    void set_gain(float gain) override { shared_->set_gain(gain); }
    std::expected<void, AudioError> play_cue(std::span<const float> samples) override {
        return shared_->play_cue(samples);
    }
    std::unique_ptr<TapReader> take_tap() override { return shared_->take_tap(); }
    StreamStats stats() const override { return shared_->stats(now_()); }
    std::string device_name() const override { return shared_->device_name(); }
    std::string last_error() const override { return shared_->last_error(); }

  protected:
    std::shared_ptr<PlaybackShared> shared_;
    std::function<TimePoint()> now_;
};

// Wait before the k-th reopen after a device failure: 200 ms doubling per attempt, at most 2 s.
std::chrono::milliseconds reopen_delay(unsigned attempt);

}  // namespace vesk::audio
