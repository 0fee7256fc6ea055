#include "audio/playout.h"

#include <algorithm>
#include <cmath>

namespace vesk::audio {

Playout::Samples Playout::in_samples(const PlayoutPolicy& p) {
    return Samples{.prebuffer = to_samples(p.prebuffer),
                   .max_queue = to_samples(p.max_queue),
                   .fade = to_samples(p.fade),
                   .pause_limit = to_samples(p.pause_limit),
                   .start_wait = p.start_wait};
}

Playout::Playout(const PlayoutPolicy& policy, std::size_t capacity)
    : policy_(in_samples(policy)),
      capacity_(std::max<std::size_t>(capacity, 1)),
      data_(std::make_unique<float[]>(capacity_)) {}

void Playout::set_policy(const PlayoutPolicy& policy) {
    policy_ = in_samples(policy);
    apply_max_queue();
}

void Playout::pop_front(std::size_t n) {
    n = std::min(n, size_);
    head_ = (head_ + n) % capacity_;
    size_ -= n;
}

void Playout::append(std::span<const float> chunk, TimePoint now) {
    if (chunk.empty()) {
        return;
    }
    if (underrun_at_ && underrun_voiced_ && now - *underrun_at_ < kSpeechUnderrunWindow) {
        underrun_in_speech_ += to_samples(now - *underrun_at_);
    }
    underrun_at_.reset();
    // The queue's own capacity is a hard limit under any policy: the oldest audio makes room.
    if (chunk.size() > capacity_) {
        trimmed_ += chunk.size() - capacity_;
        chunk = chunk.last(capacity_);
    }
    if (size_ + chunk.size() > capacity_) {
        const std::size_t excess = size_ + chunk.size() - capacity_;
        pop_front(excess);
        trimmed_ += excess;
    }
    for (const float s : chunk) {
        data_[(head_ + size_) % capacity_] = s;
        ++size_;
    }
    last_arrival_ = now;
    apply_max_queue();
}

void Playout::apply_max_queue() {
    if (size_ <= policy_.max_queue) {
        return;
    }
    const std::size_t keep = policy_.max_queue * 3 / 4;
    const std::size_t removed = size_ - keep;
    pop_front(removed);
    trimmed_ += removed;
    const std::size_t len = std::min(keep, policy_.fade);
    for (std::size_t i = 0; i < len; ++i) {
        at(i) *= static_cast<float>(i) / static_cast<float>(len);
    }
}

float Playout::block_rms(std::size_t offset) const {
    double sum = 0.0;
    for (std::size_t i = 0; i < kBlock; ++i) {
        const auto s = static_cast<double>(at(offset + i));
        sum += s * s;
    }
    return static_cast<float>(std::sqrt(sum / static_cast<double>(kBlock)));
}

void Playout::shorten_pauses(TimePoint now) {
    const std::size_t limit = policy_.pause_limit;
    if (limit == 0) {
        return;
    }
    if (!window_start_) {
        window_start_ = now;
        window_min_ = size_;
    } else {
        window_min_ = std::min(window_min_, size_);
    }
    // The window closes once more than four whole seconds have passed since it opened.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - *window_start_) > kPauseWindow) {
        if (window_min_ > limit) {
            pause_budget_ = window_min_ - limit / 2;
        }
        window_start_ = now;
        window_min_ = size_;
    }
    while (pause_budget_ >= kBlock && size_ > kBlock) {
        if (block_rms(0) >= kSilentRms) {
            break;
        }
        pop_front(kBlock);
        pause_budget_ -= kBlock;
        shortened_pause_ += kBlock;
    }
}

// Speech that starts from idle starts at its voice: the silence queued ahead of it (the economy gate's
// pre-roll coming back from the engine, an answer's lead-in) would only make it later. Only when voice is
// already queued behind it, so that a queue of silence alone still plays as it came; and also once the
// start played silence, since the lead-in may arrive in pieces, the first already long enough to start.
void Playout::skip_lead_in() {
    if (policy_.pause_limit == 0 || sounded_since_start_) {
        return;
    }
    std::size_t silent = 0;
    while (silent + kBlock <= size_ && block_rms(silent) < kSilentRms) {
        silent += kBlock;
    }
    if (silent > 0 && silent + kBlock <= size_) {
        pop_front(silent);
        played_since_start_ = 0;  // the voice fades in like any start
    }
}

void Playout::produce(std::span<float> out, TimePoint now) {
    const std::size_t n = out.size();
    shorten_pauses(now);

    if (!playing_) {
        sounded_since_start_ = false;
    }
    skip_lead_in();
    if (!playing_) {
        if (size_ < policy_.prebuffer) {
            const bool recent = last_arrival_ && now - *last_arrival_ < policy_.start_wait;
            if (size_ == 0 || recent) {
                std::fill(out.begin(), out.end(), 0.0f);
                return;
            }
        }
        playing_ = true;
        played_since_start_ = 0;
    }

    const std::size_t m = std::min(n, size_);
    for (std::size_t i = 0; i < m; ++i) {
        out[i] = at(i);
    }
    pop_front(m);

    const std::size_t fade = policy_.fade;
    for (std::size_t i = 0; i < m && played_since_start_ + i < fade; ++i) {
        out[i] *= static_cast<float>(played_since_start_ + i) / static_cast<float>(fade);
    }
    played_since_start_ += m;

    // With nothing copied the last output is still the previous call's.
    if (m > 0) {
        const std::size_t k = std::min(m, kBlock);
        last_output_voiced_ = rms(std::span<const float>(out.data() + (m - k), k)) > kVoicedRms;
        sounded_since_start_ =
            sounded_since_start_ || rms(std::span<const float>(out.data(), m)) >= kSilentRms;
    }

    if (m < n) {
        const std::size_t len = std::min(m, fade);
        for (std::size_t j = 0; j < len; ++j) {
            out[m - len + j] *= static_cast<float>(len - 1 - j) / static_cast<float>(len);
        }
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(m), out.end(), 0.0f);
        playing_ = false;
        underrun_at_ = now;
        underrun_voiced_ = last_output_voiced_;
    }
}

void Playout::device_starved(std::size_t n) {
    if (playing_ && last_output_voiced_) {
        underrun_in_speech_ += n;
    }
}

void Playout::discard_oldest(std::size_t n) {
    pop_front(n);
    if (size_ == 0) {
        playing_ = false;
        underrun_at_.reset();
    }
}

}  // namespace vesk::audio
