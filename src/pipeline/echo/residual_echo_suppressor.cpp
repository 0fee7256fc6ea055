#include "pipeline/echo/residual_echo_suppressor.h"

#include <algorithm>
#include <cmath>

#include "audio/audio_format.h"

namespace vesk::pipeline {

using audio::energy;

void ResidualEchoSuppressor::add_reference(double block_energy) {
    reference_[references_ % kReferenceRing] = block_energy;
    ++references_;
}

void ResidualEchoSuppressor::skip_reference(std::size_t blocks) {
    for (std::size_t i = 0; i < std::min(blocks, kReferenceRing); ++i) {
        add_reference(0.0);
    }
    if (blocks > kReferenceRing) {
        references_ += blocks - kReferenceRing;
    }
}

double ResidualEchoSuppressor::reference_at(std::size_t capture_back, std::size_t lag) const {
    if (capture_back >= captures_ || capture_back >= kCaptureRing) {
        return 0.0;
    }
    const std::uint64_t then = references_then_[(captures_ - 1 - capture_back) % kCaptureRing];
    if (then < lag + 1 || then - lag - 1 + kReferenceRing < references_) {
        return 0.0;
    }
    return reference_[(then - lag - 1) % kReferenceRing];
}

double ResidualEchoSuppressor::smoothed_reference(std::size_t capture_back, std::size_t lag) const {
    return (reference_at(capture_back, lag) + reference_at(capture_back + 1, lag) +
            reference_at(capture_back + 2, lag)) /
           3.0;
}

double ResidualEchoSuppressor::smoothed_microphone(std::size_t capture_back) const {
    double sum = 0.0;
    for (std::size_t j = capture_back; j < capture_back + 3 && j < captures_ && j < kCaptureRing; ++j) {
        sum += microphone_[(captures_ - 1 - j) % kCaptureRing];
    }
    return sum / 3.0;
}

// Pearson's correlation of the two amplitude envelopes over the newest `blocks` capture blocks.
double ResidualEchoSuppressor::correlation(std::size_t blocks, std::size_t lag) const {
    double sx = 0.0;
    double sy = 0.0;
    double sxx = 0.0;
    double syy = 0.0;
    double sxy = 0.0;
    for (std::size_t b = 0; b < blocks; ++b) {
        const double x = std::sqrt(smoothed_reference(b, lag));
        const double y = std::sqrt(smoothed_microphone(b));
        sx += x;
        sy += y;
        sxx += x * x;
        syy += y * y;
        sxy += x * y;
    }
    const auto n = static_cast<double>(blocks);
    const double vx = sxx - sx * sx / n;
    const double vy = syy - sy * sy / n;
    if (vx <= 0.0 || vy <= 0.0) {
        return 0.0;
    }
    return (sxy - sx * sy / n) / std::sqrt(vx * vy);
}

std::size_t ResidualEchoSuppressor::audible_reference_blocks(std::size_t blocks, std::size_t lag) const {
    std::size_t audible = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        if (reference_at(b, lag) >= kAudibleMeanSquare * static_cast<double>(kBlock)) {
            ++audible;
        }
    }
    return audible;
}

std::optional<std::pair<std::size_t, double>> ResidualEchoSuppressor::best_lag(std::size_t blocks) const {
    if (captures_ < path_since_ + blocks + 2 ||
        audible_reference_blocks(blocks, 0) < blocks / kAudibleShareOfWindow) {
        return std::nullopt;  // too little of the other side to tell anything
    }
    double best = -1.0;
    std::size_t best_lag = 0;
    for (std::size_t lag = 0; lag <= kMaxLagBlocks; ++lag) {
        const double c = correlation(blocks, lag);
        if (c > best) {
            best = c;
            best_lag = lag;
        }
    }
    return std::pair{best_lag, best};
}

bool ResidualEchoSuppressor::holds_only_echo(std::size_t blocks, std::size_t lag) const {
    if (!loss_) {
        return true;
    }
    double microphone = 0.0;
    double reference = 0.0;
    for (std::size_t b = 0; b < blocks; ++b) {
        microphone += microphone_[(captures_ - 1 - b) % kCaptureRing];
        reference += reference_at(b, lag);
    }
    return microphone <= kEchoOnlyStretchMargin * *loss_ * reference;
}

// The user's voice can follow the other side's for a while by chance; it is then far louder than the echo
// the room gives, which a lag where the echo really is never shows.
void ResidualEchoSuppressor::search_lag() {
    const auto near_held = [&](std::size_t lag) {
        return lag_ && lag + kLagSpread >= *lag_ && lag <= *lag_ + kLagSpread;
    };
    // A room that changed shows in the last half second already, when the microphone holds only the echo.
    if (const auto recent = best_lag(kLossWindowBlocks); recent && recent->second >= kEchoOnlyCorrelation &&
                                                         !near_held(recent->first) &&
                                                         holds_only_echo(kLossWindowBlocks, recent->first)) {
        lag_ = recent->first;
        aligned_ = true;
        return;
    }
    const auto found = best_lag(kLagWindowBlocks);
    if (!found) {
        return;
    }
    if (found->second >= kSureCorrelation ||
        (found->second >= kAlignedCorrelation && holds_only_echo(kLagWindowBlocks, found->first))) {
        lag_ = found->first;
        aligned_ = true;
    } else if (lag_ && !near_held(found->first)) {
        // Nothing follows the reference clearly, and least of all at the lag held: the room may have
        // changed. The user talking over the other side blurs every lag alike and leaves the lag held.
        aligned_ = false;
    }
}

void ResidualEchoSuppressor::learn_loss() {
    if (!lag_ || !aligned_ || captures_ < path_since_ + kLossWindowBlocks ||
        audible_reference_blocks(kLossWindowBlocks, *lag_) < kLossWindowBlocks / kAudibleShareOfWindow ||
        correlation(kLossWindowBlocks, *lag_) < kEchoOnlyCorrelation) {
        return;
    }
    double microphone = 0.0;
    double reference = 0.0;
    for (std::size_t b = 0; b < kLossWindowBlocks; ++b) {
        microphone += microphone_[(captures_ - 1 - b) % kCaptureRing];
        reference += reference_at(b, *lag_);
    }
    if (reference <= 0.0) {
        return;
    }
    const double ratio = microphone / reference;
    // A louder room is taken at once (the other side would hear itself meanwhile); a quieter one half way
    // per window, in dB.
    loss_ = loss_ && ratio < *loss_ ? std::sqrt(*loss_ * ratio) : ratio;
}

double ResidualEchoSuppressor::echo_in_microphone() {
    if (!loss_) {
        return 0.0;
    }
    // Whether the block holds no more than the echo is judged at the lag itself; what to take down covers
    // the lag's error and the ring of the room.
    exact_ = aligned_ && lag_ ? *loss_ * smoothed_reference(0, *lag_) : 0.0;
    double reference = 0.0;
    // A filter that suddenly lets the echo through has most likely lost the room to a new delay, which the
    // search finds only a second later: meanwhile the echo is expected at any lag.
    const bool at_lag = aligned_ && lag_ && leak_ < kLostLeak;
    const std::size_t from = at_lag ? *lag_ - std::min(*lag_, kLagSpread) : 0;
    const std::size_t to = at_lag ? *lag_ + kLagSpread : kMaxLagBlocks;
    for (std::size_t lag = from; lag <= to; ++lag) {
        reference = std::max(reference, reference_at(0, lag));
    }
    tail_ = std::max(reference, tail_ * kTailPerBlock);
    return *loss_ * tail_;
}

void ResidualEchoSuppressor::measure_leak(double left, double microphone_energy) {
    leak_left_[leak_blocks_ % kLeakBlocks] = std::min(left, microphone_energy);
    leak_microphone_[leak_blocks_ % kLeakBlocks] = microphone_energy;
    ++leak_blocks_;
    const std::size_t n = std::min(leak_blocks_, kLeakBlocks);
    double all_left = 0.0;
    double all_microphone = 0.0;
    double newest_left = 0.0;
    double newest_microphone = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = (leak_blocks_ - 1 - i) % kLeakBlocks;
        all_left += leak_left_[at];
        all_microphone += leak_microphone_[at];
        if (i < kQuickLeakBlocks) {
            newest_left += leak_left_[at];
            newest_microphone += leak_microphone_[at];
        }
    }
    // Until a few blocks are measured, the filter is taken to remove nothing.
    leak_ = n < kQuickLeakBlocks ? 1.0 : std::max(all_left / all_microphone, newest_left / newest_microphone);
}

// The echo gone while the other side plays on: the path from the speakers to the microphone was broken
// (the device switched, the sound server rebuilt it), and when the echo comes back its delay can be any.
// Until the new one is found in what comes after, the echo is expected at any lag, and all of it.
void ResidualEchoSuppressor::watch_path(double microphone_energy) {
    if (!aligned_ || exact_ < kExpectedForBreak * static_cast<double>(kBlock)) {
        return;
    }
    if (microphone_energy >= exact_ * kBrokenBelow) {
        vanished_blocks_ = 0;
        return;
    }
    if (++vanished_blocks_ < kBrokenAfterBlocks) {
        return;
    }
    aligned_ = false;
    path_since_ = captures_;
    leak_blocks_ = 0;
    leak_ = 1.0;
    vanished_blocks_ = 0;
}

void ResidualEchoSuppressor::process(double microphone_energy, std::span<float, kBlock> block) {
    microphone_[captures_ % kCaptureRing] = microphone_energy;
    references_then_[captures_ % kCaptureRing] = references_;
    ++captures_;
    if (captures_ % kLagSearchEvery == 0) {
        search_lag();
    }
    if (captures_ % kLossWindowBlocks == 0) {
        learn_loss();
    }

    const double echo = echo_in_microphone() * kOverstate;
    watch_path(microphone_energy);
    const double left = energy(block);
    const bool echo_only = exact_ > 0.0 && microphone_energy <= exact_ * kEchoOnlyMargin &&
                           microphone_energy >= kAudibleMeanSquare * static_cast<double>(kBlock);
    if (echo_only) {
        measure_leak(left, microphone_energy);
    }
    const double leaking = echo * leak_;
    double gain = 1.0;
    if (leaking > 0.0 && left > 0.0) {
        gain = std::sqrt(std::clamp((left - leaking) / left, kFloorGain * kFloorGain, 1.0));
    }
    // Stepped gains click: the block moves from the last gain to its own.
    const double step = (gain - gain_) / static_cast<double>(kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) {
        block[i] =
            static_cast<float>(static_cast<double>(block[i]) * (gain_ + step * static_cast<double>(i + 1)));
    }
    gain_ = gain;
}

}  // namespace vesk::pipeline
