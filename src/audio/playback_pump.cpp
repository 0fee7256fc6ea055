/*
 * Carries samples from the shared input ring through the playout queue to the device buffer. A
 * pump first takes the clear marker, the pending policy and the input, then fills the buffer,
 * applies the gain ramp, mixes the cue, feeds the tap and stores the counters. Requests from the
 * stream's side arrive through atomics and rings in the shared state, while the queue, gain and
 * scratch chunk belong to the pump.
 */
#include "audio/playback_pump.h"

#include <algorithm>

namespace vesk::audio {

PlaybackPump::PlaybackPump(PlaybackShared& shared, const PlayoutPolicy& initial)
    : shared_(shared), playout_(initial), chunk_(kChunk) {}

void PlaybackPump::take_input(TimePoint now) {
    // The marker is a ring position plus one, so 0 can mean that no clear is pending; the exchange
    // takes it just once.
    if (const std::uint64_t marker = shared_.clear_marker.exchange(0, std::memory_order_acq_rel);
        marker != 0) {
        const std::uint64_t cut = marker - 1;  // everything written before this position goes
        const std::uint64_t read = shared_.input.read_position();
        // The playout queue holds the samples just before the ring's read position.
        const std::uint64_t queue_start = read - std::min<std::uint64_t>(read, playout_.queued());
        if (cut > read) {
            shared_.input.discard(static_cast<std::size_t>(cut - read));
        }
        // With read at 1000 and 300 samples queued, the queue starts at 700: a cut at 900 drops
        // its oldest 200, while a cut at 1200 drops all 300 here and 200 from the ring above.
        if (cut > queue_start) {
            playout_.discard_oldest(
                static_cast<std::size_t>(std::min<std::uint64_t>(cut, read) - queue_start));
        }
    }
    // Set before the drain, so the arrivals below are already trimmed by the new maximum.
    if (auto policy = shared_.take_pending_policy()) {
        playout_.set_policy(*policy);
    }
    for (;;) {
        const std::size_t got = shared_.input.pop(chunk_);
        if (got == 0) {
            break;
        }
        playout_.append(std::span<const float>(chunk_.data(), got), now);
        if (got < chunk_.size()) {
            break;
        }
    }
}

void PlaybackPump::produce(std::span<float> out, TimePoint now) {
    playout_.produce(out, now);
    // The shared value is the amount taken away: 0 is full volume, 0.25 gives a target of 0.75.
    const float target = std::clamp(1.0f - shared_.attenuation.load(std::memory_order_relaxed), 0.0f, 1.0f);
    constexpr float kStep = 1.0f / static_cast<float>(kFrameSamples);  // a full swing takes a frame
    for (float& s : out) {
        if (applied_gain_ < target) {
            applied_gain_ = std::min(target, applied_gain_ + kStep);
        } else if (applied_gain_ > target) {
            applied_gain_ = std::max(target, applied_gain_ - kStep);
        }
        s *= applied_gain_;
    }
    // After the gain, so attenuation leaves the cue alone, and before the tap, so the tap hears it
    // too.
    mix_cue(out);
    shared_.install_pending_tap(tap_);
    if (tap_) {
        tap_->push(out);
    }
    if (!out.empty()) {
        shared_.mark_started(now);
        shared_.delivered_frames.fetch_add(out.size());
    }
}

void PlaybackPump::mix_cue(std::span<float> out) {
    // Also a position plus one. Skipping up to it drops what is left of an earlier cue: start 480
    // with read at 100 discards 380 samples.
    if (const std::uint64_t mark = shared_.cue_start.exchange(0, std::memory_order_acq_rel); mark != 0) {
        const std::uint64_t start = mark - 1;
        const std::uint64_t read = shared_.cue.read_position();
        if (start > read) {
            shared_.cue.discard(static_cast<std::size_t>(start - read));
        }
    }
    // In chunk-sized pieces: the scratch was allocated with the pump.
    for (std::size_t done = 0; done < out.size();) {
        const std::size_t want = std::min(chunk_.size(), out.size() - done);
        const std::size_t got = shared_.cue.pop(std::span<float>(chunk_.data(), want));
        if (got == 0) {
            break;
        }
        for (std::size_t i = 0; i < got; ++i) {
            // The sum can leave the float range, as 0.8 + 0.5 does, so it is held at 1.0.
            out[done + i] = std::clamp(out[done + i] + chunk_[i], -1.0f, 1.0f);
        }
        done += got;
    }
}

void PlaybackPump::pump(std::span<float> out, TimePoint now) {
    take_input(now);
    if (!out.empty()) {
        produce(out, now);
    }
    publish();
}

// Publishes at once, so the gap shows in the figures without waiting for the next pump.
void PlaybackPump::device_starved(std::chrono::microseconds gap) {
    if (gap.count() > 0) {
        playout_.device_starved(to_samples(gap));
        publish();
    }
}

void PlaybackPump::publish() {
    shared_.published_queue.store(playout_.queued(), std::memory_order_relaxed);
    shared_.underrun_in_speech.store(playout_.underrun_in_speech_samples(), std::memory_order_relaxed);
    shared_.trimmed.store(playout_.trimmed_samples(), std::memory_order_relaxed);
    shared_.shortened_pause.store(playout_.shortened_pause_samples(), std::memory_order_relaxed);
}

}  // namespace vesk::audio
