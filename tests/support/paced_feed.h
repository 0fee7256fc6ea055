#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "audio/audio_format.h"
#include "audio/playback_stream.h"

namespace vesk::test {

// Plays a sound into a stream at the pace of the wall clock, a little ahead of it. Writing one block per
// fixed sleep drifts behind real time by the loop's own cost, and on a busy machine the stream then runs
// dry: the program hears gaps, and its speech detector ends the talk the test meant to go on.
class PacedFeed {
  public:
    using Clock = std::chrono::steady_clock;
    // Fills a block with the sound from sample `at` on.
    using Sound = std::function<void(std::span<float> block, std::size_t at)>;

    static constexpr std::size_t kBlock = vesk::kBlockSamples;
    static constexpr auto kLead = std::chrono::milliseconds(60);
    // Further behind than this (the test itself was held up), the sound skips ahead rather than piling up
    // more than the stream queues.
    static constexpr auto kMaxBehind = std::chrono::milliseconds(100);

    PacedFeed(audio::PlaybackStream& stream, Sound sound) : stream_(stream), sound_(std::move(sound)) {}

    // Writes every block due by now; the first call starts the clock.
    void feed() {
        const auto now = Clock::now();
        if (!started_) {
            started_ = now;
        }
        const std::size_t due = audio::to_samples(now - *started_ + kLead);
        const std::size_t max_behind = audio::to_samples(kMaxBehind);
        if (due > position_ + max_behind) {
            position_ = due - audio::to_samples(kLead);
        }
        while (position_ < due) {
            sound_(block_, position_);
            (void)stream_.write(block_);
            position_ += kBlock;
        }
    }

    // Samples of the sound played so far.
    std::size_t position() const { return position_; }

  private:
    audio::PlaybackStream& stream_;
    Sound sound_;
    std::vector<float> block_ = std::vector<float>(kBlock);
    std::optional<Clock::time_point> started_;
    std::size_t position_ = 0;
};

}  // namespace vesk::test
