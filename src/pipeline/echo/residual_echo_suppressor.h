#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "common/audio_constants.h"

namespace vesk::pipeline {

// What the linear canceller leaves, taken down where it can only be the echo. The linear filter loses the
// room for seconds at a time when the echo path moves (two devices' clocks, a sound server's adaptive
// resampling, a loop rebuilt with another delay), and the other side then hears itself. This stage does not
// need the filter to be right: it learns, from energies alone, how late the echo comes (the lag at which the
// microphone's envelope follows the reference's) and how loud (the room's echo return loss, from stretches
// where the microphone holds nothing but that echo), measures how much of the echo the filter lets through
// in the blocks that hold nothing else, and in each 10 ms block lowers what is left by as much of that
// leaking echo as it can hold. The user talking over the other side is louder than that expected
// echo and passes nearly whole; while the lag is uncertain (the room just changed, or the echo vanished
// while the other side played on and came back) the echo is expected at any lag up to the longest, which
// behaves like a gate the user can still talk through.
class ResidualEchoSuppressor {
  public:
    static constexpr std::size_t kBlock = kBlockSamples;
    // Echo later than this after the reference's newest block is not looked for.
    static constexpr std::size_t kMaxLagBlocks = 60;
    // The lag is looked for over the last 1.5 s, every 100 ms.
    static constexpr std::size_t kLagWindowBlocks = 150;
    static constexpr std::size_t kLagSearchEvery = 10;
    // The envelopes must follow each other this closely for the lag to count as found.
    static constexpr double kAlignedCorrelation = 0.6;
    // So close that it is the echo whatever its loudness (a room grown louder and later at once).
    static constexpr double kSureCorrelation = 0.85;
    // A half second counts towards the loss only when the microphone follows the reference this closely:
    // the user's voice in it would break the likeness.
    static constexpr std::size_t kLossWindowBlocks = 50;
    static constexpr double kEchoOnlyCorrelation = 0.8;
    // Room for the lag's error and the reference's uneven delivery, in blocks either side.
    static constexpr std::size_t kLagSpread = 2;
    // The expected echo rings on after its reference, falling this much per block (about 3 dB).
    static constexpr double kTailPerBlock = 0.5;
    // What is taken down overstates the expected echo this much (6 dB): the loss, the lag and the leak are
    // only estimates, and the user loses little by it (the user's voice is louder than the echo it
    // talks over).
    static constexpr double kOverstate = 4.0;
    // What the linear filter lets through is measured over the last blocks that held no more than the echo,
    // as the ratio of their energies: the blocks where it leaks most decide, and a lone block where the
    // user's voice was taken for echo does not. The newest few alone count too: a filter that starts to
    // leak shows there first.
    static constexpr std::size_t kLeakBlocks = 20;
    static constexpr std::size_t kQuickLeakBlocks = 5;
    // A filter that lets this much through has lost the room, most likely to a new delay.
    static constexpr double kLostLeak = 0.4;
    // A block holds no more than the echo when the microphone is within this of the echo expected at the
    // lag; a stretch of blocks, within the second (their sum is the surer figure).
    static constexpr double kEchoOnlyMargin = 1.25;
    static constexpr double kEchoOnlyStretchMargin = 2.0;
    // The path counts as broken after this many blocks in a row where the microphone held less than this
    // share of an echo expected to be clearly there.
    static constexpr std::size_t kBrokenAfterBlocks = 10;
    static constexpr double kBrokenBelow = 0.01;
    static constexpr double kExpectedForBreak = 1e-6;
    // Lowest amplitude gain: what is left of an echo the linear filter passed whole is about 30 dB down.
    static constexpr double kFloorGain = 0.03;
    // Reference blocks quieter than this mean square carry no voice to follow; a window needs at least one
    // block in this many audible to tell anything.
    static constexpr double kAudibleMeanSquare = 1e-7;
    static constexpr std::size_t kAudibleShareOfWindow = 5;

    // One reference block's energy, in the order the speakers play them; blocks never handed over (cut
    // from a late reference) are skipped, which keeps the count in step with the speakers' time.
    void add_reference(double block_energy);
    void skip_reference(std::size_t blocks);

    // One capture block: its energy before the linear canceller, and the block it left, lowered in place.
    void process(double microphone_energy, std::span<float, kBlock> block);

    std::optional<std::size_t> lag_blocks() const { return lag_; }

  private:
    static constexpr std::size_t kReferenceRing = 1024;
    static constexpr std::size_t kCaptureRing = 512;

    // The reference energy that block `capture` (counted back from the newest) heard at `lag`, or none.
    double reference_at(std::size_t capture_back, std::size_t lag) const;
    // Mean of three blocks round `lag`: smooths the reference's uneven delivery.
    double smoothed_reference(std::size_t capture_back, std::size_t lag) const;
    double smoothed_microphone(std::size_t capture_back) const;
    double correlation(std::size_t blocks, std::size_t lag) const;
    std::size_t audible_reference_blocks(std::size_t blocks, std::size_t lag) const;
    // The lag where the envelopes follow each other best over the newest `blocks`, with the correlation.
    std::optional<std::pair<std::size_t, double>> best_lag(std::size_t blocks) const;
    // Whether the microphone over the newest `blocks` is no louder than the echo the room gives at `lag`.
    bool holds_only_echo(std::size_t blocks, std::size_t lag) const;
    void search_lag();
    void learn_loss();
    // The echo the microphone can hold in the newest block, from the reference and the room's loss.
    double echo_in_microphone();
    // One block that held no more than the echo: what the filter left of it, against the microphone.
    void measure_leak(double left, double microphone_energy);
    void watch_path(double microphone_energy);

    std::array<double, kReferenceRing> reference_{};
    std::uint64_t references_ = 0;

    // Per capture block: its microphone energy and how many reference blocks there were by then.
    std::array<double, kCaptureRing> microphone_{};
    std::array<std::uint64_t, kCaptureRing> references_then_{};
    std::uint64_t captures_ = 0;

    std::optional<std::size_t> lag_;
    bool aligned_ = false;
    std::optional<double> loss_;  // echo energy in the microphone per unit of reference energy
    double tail_ = 0.0;
    double gain_ = 1.0;
    std::array<double, kLeakBlocks> leak_left_{};
    std::array<double, kLeakBlocks> leak_microphone_{};
    std::size_t leak_blocks_ = 0;
    double leak_ = 1.0;
    double exact_ = 0.0;
    std::size_t vanished_blocks_ = 0;
    std::uint64_t path_since_ = 0;  // the capture block the echo path last started afresh at
};

}  // namespace vesk::pipeline
