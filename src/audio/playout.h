#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "audio/audio_format.h"
#include "audio/playout_policy.h"

namespace vesk::audio {

// The playback jitter buffer, without any device: arrivals are appended, the device's requests are served
// by produce(), and time is passed in. Owned by one thread; allocates only in its constructor.
//
// Playback starts once the prebuffer is queued, or once nothing new arrived for the start wait (silence
// queued ahead of the first voice since the start is skipped, under a policy that shortens pauses); it fades
// in at start and after a trim, fades out when the queue runs dry (an underrun), trims the oldest audio
// above the maximum queue, and shortens long silent stretches when the queue stays long for a while.
class Playout {
  public:
    static constexpr std::size_t kBlock = kBlockSamples;  // pause removal, voicing check
    static constexpr float kSilentRms = 0.0028f;
    static constexpr auto kSpeechUnderrunWindow = std::chrono::milliseconds(300);
    static constexpr auto kPauseWindow = std::chrono::seconds(4);

    explicit Playout(const PlayoutPolicy& policy, std::size_t capacity = kPlayoutQueueSamples);

    // Takes a new policy and applies its maximum-queue rule at once.
    void set_policy(const PlayoutPolicy& policy);
    // One arrival: accounts a gap in speech since the last underrun, queues it and trims above the maximum.
    void append(std::span<const float> chunk, TimePoint now);
    // Fills out entirely (with silence where there is nothing to play).
    void produce(std::span<float> out, TimePoint now);
    // The device played n samples of silence because the audio came too late to it (the playback thread
    // was not run in time): a gap the listener heard, counted as an underrun when it fell inside speech.
    // What is queued stays queued; the maximum-queue and pause rules bring a late queue back.
    void device_starved(std::size_t n);
    // Drops up to n of the oldest queued samples (a clear); an emptied queue forgets its underrun.
    void discard_oldest(std::size_t n);

    std::size_t queued() const { return size_; }
    bool playing() const { return playing_; }
    std::uint64_t underrun_in_speech_samples() const { return underrun_in_speech_; }
    std::uint64_t trimmed_samples() const { return trimmed_; }
    std::uint64_t shortened_pause_samples() const { return shortened_pause_; }

  private:
    struct Samples {
        std::size_t prebuffer = 0;
        std::size_t max_queue = 0;
        std::size_t fade = 0;
        std::size_t pause_limit = 0;
        std::chrono::microseconds start_wait{0};
    };
    static Samples in_samples(const PlayoutPolicy& p);

    float& at(std::size_t i) { return data_[(head_ + i) % capacity_]; }
    float at(std::size_t i) const { return data_[(head_ + i) % capacity_]; }
    void pop_front(std::size_t n);
    float block_rms(std::size_t offset) const;
    void skip_lead_in();
    void apply_max_queue();
    void shorten_pauses(TimePoint now);

    Samples policy_;
    std::size_t capacity_;
    std::unique_ptr<float[]> data_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;

    bool playing_ = false;
    std::size_t played_since_start_ = 0;
    bool last_output_voiced_ = false;
    bool sounded_since_start_ = false;  // only silence played since the start: its lead-in may still go
    std::optional<TimePoint> last_arrival_;
    std::optional<TimePoint> underrun_at_;
    bool underrun_voiced_ = false;

    std::optional<TimePoint> window_start_;
    std::size_t window_min_ = 0;
    std::size_t pause_budget_ = 0;

    std::uint64_t underrun_in_speech_ = 0;
    std::uint64_t trimmed_ = 0;
    std::uint64_t shortened_pause_ = 0;
};

}  // namespace vesk::audio
