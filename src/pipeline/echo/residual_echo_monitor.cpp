/*
 * Sorts each block into a ring of recent blocks and sums far-end energy until the window is full,
 * then judges both together. The sums restart with each window, while the ring carries on, so a
 * verdict also looks back past its own window.
 */
#include "pipeline/echo/residual_echo_monitor.h"

#include <algorithm>
#include <cmath>

#include "common/audio_constants.h"

namespace vesk::pipeline {

namespace {
// Keeps the ratio finite on digital silence.
constexpr double kFloor = 1e-12;
}  // namespace

std::optional<double> ResidualEchoMonitor::add(bool far_end_voice, double before_energy,
                                               double after_energy) {
    const bool audible = before_energy >= kAudibleMeanSquare * static_cast<double>(kBlockSamples);
    Block block = Block::Other;
    if (far_end_voice && audible) {
        // 15 dB is a ratio of about 31.6: a block of energy 1.0 is clean when at most about 0.032
        // is left.
        const bool clean = before_energy >= after_energy * std::pow(10.0, kCleanBlockDb / 10.0);
        block = clean ? Block::FarEndClean : Block::FarEnd;
    }
    history_[next_] = block;
    next_ = (next_ + 1) % kHistoryBlocks;
    if (far_end_voice) {
        before_ += before_energy;
        after_ += after_energy;
        ++far_end_blocks_;
    }
    if (++blocks_ < kWindowBlocks) {
        return std::nullopt;
    }
    const auto verdict = close_window();
    before_ = after_ = 0.0;
    blocks_ = far_end_blocks_ = 0;
    return verdict;
}

std::optional<double> ResidualEchoMonitor::close_window() const {
    // Too few far-end blocks, or too quiet on average, give no verdict.
    if (far_end_blocks_ < kFarEndBlocksNeeded ||
        before_ < kAudibleMeanSquare * static_cast<double>(far_end_blocks_ * kBlockSamples)) {
        return std::nullopt;
    }
    const double erle = 10.0 * std::log10((before_ + kFloor) / (after_ + kFloor));
    if (erle >= kLeakingErleDb) {
        return std::nullopt;
    }
    const auto far_end = static_cast<std::size_t>(
        std::count_if(history_.begin(), history_.end(), [](Block b) { return b != Block::Other; }));
    const auto clean =
        static_cast<std::size_t>(std::count(history_.begin(), history_.end(), Block::FarEndClean));
    // With 25 far-end blocks, one clean block still reports a leak (20 > 25 is false), but two do
    // not (40 > 25).
    if (far_end < kHistoryFarEndNeeded || clean * kCleanOneIn > far_end) {
        return std::nullopt;
    }
    return erle;
}

}  // namespace vesk::pipeline
