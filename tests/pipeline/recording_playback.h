/*
 * Stands in for an output device in tests: writes, clears, gains and cues are recorded under one
 * mutex, and tests read copies of the record. Nothing is played, so the queue length is whatever
 * the test sets.
 */
#pragma once

#include <mutex>
#include <vector>

#include "audio/playback_stream.h"

namespace vesk::pipeline::test {

// A playback stream that only records what it is asked to do. Safe to inspect from the test thread.
class RecordingPlayback final : public audio::PlaybackStream {
  public:
    struct Log {
        std::size_t writes = 0;
        std::size_t written_since_clear = 0;  // samples
        std::size_t clears = 0;
        std::vector<float> gains;
        std::vector<std::size_t> cues;  // sample counts, 0 for a stop
    };

    std::expected<void, audio::AudioError> write(std::span<const float> samples) override {
        const std::lock_guard lock(mutex_);
        ++log_.writes;
        log_.written_since_clear += samples.size();
        written_.insert(written_.end(), samples.begin(), samples.end());
        return {};
    }
    std::chrono::microseconds queued_duration() const override { return queued; }
    // Restarts only this count: 480 samples, a clear, then 480 more leave written_since_clear at
    // 480 but written_ at 960.
    void clear() override {
        const std::lock_guard lock(mutex_);
        ++log_.clears;
        log_.written_since_clear = 0;
    }
    void set_policy(const audio::PlayoutPolicy&) override {}
    void set_gain(float gain) override {
        const std::lock_guard lock(mutex_);
        log_.gains.push_back(gain);
    }
    // Kept out of writes and written_, so a test can tell a cue from voice; an empty span logs 0.
    std::expected<void, audio::AudioError> play_cue(std::span<const float> samples) override {
        const std::lock_guard lock(mutex_);
        log_.cues.push_back(samples.size());
        return {};
    }
    std::unique_ptr<audio::TapReader> take_tap() override { return nullptr; }
    audio::StreamStats stats() const override { return {}; }
    std::string device_name() const override { return "gravador"; }
    std::string last_error() const override { return {}; }

    // A snapshot: call again to see later activity.
    Log log() const {
        const std::lock_guard lock(mutex_);
        return log_;
    }

    // Every sample written, clears included.
    std::vector<float> written() const {
        const std::lock_guard lock(mutex_);
        return written_;
    }

    // Not guarded by the mutex: set it before another thread can call queued_duration().
    std::chrono::microseconds queued{0};

  private:
    // Mutable so the const readers can lock it.
    mutable std::mutex mutex_;
    Log log_;
    std::vector<float> written_;
};

}  // namespace vesk::pipeline::test
