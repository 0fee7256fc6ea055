#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vesk::pipeline {

// Watches what the canceller leaves of the echo once it is ready: a room that changes (the speakers moved,
// the sound server rebuilt a path with another delay) can undo what it learnt, and the other side then hears
// its own voice come back. Every 200 ms of capture it compares the energy after cancellation with the
// energy before, over the blocks with far-end voice. A low ratio alone does not tell echo from the user
// talking over the other side (then the output is the user's voice, rightly kept); what does is the blocks
// where the echo is alone (the user's pauses, between syllables and words): a canceller that still works
// leaves them clean, one that lost the room leaves none clean. So the echo is judged to come through only
// when, over the last half second of far-end voice, hardly a block was cleaned.
class ResidualEchoMonitor {
  public:
    static constexpr std::uint32_t kWindowBlocks = 20;  // 200 ms
    static constexpr std::uint32_t kFarEndBlocksNeeded = 10;
    // Below what readiness promised (see EchoReadiness): the other side would hear itself.
    static constexpr double kLeakingErleDb = 12.0;
    static constexpr std::size_t kHistoryBlocks = 50;  // where clean blocks are looked for
    static constexpr std::size_t kHistoryFarEndNeeded = 25;
    static constexpr double kCleanBlockDb = 15.0;
    // At most one far-end block in this many clean: none of the user's pauses came out clean.
    static constexpr std::size_t kCleanOneIn = 20;
    // Less than this in the capture (about -60 dBFS) is the room's hiss, not an echo to judge.
    static constexpr double kAudibleMeanSquare = 1e-6;

    // One 10 ms capture block: whether far-end voice can be in it, and the energies of the capture before
    // and after cancellation. When a window closes showing the echo coming through, returns its
    // enhancement in dB.
    std::optional<double> add(bool far_end_voice, double before_energy, double after_energy);

  private:
    enum class Block : std::uint8_t { Other, FarEnd, FarEndClean };

    std::optional<double> close_window() const;

    std::array<Block, kHistoryBlocks> history_{};
    std::size_t next_ = 0;

    double before_ = 0.0;
    double after_ = 0.0;
    std::uint32_t blocks_ = 0;
    std::uint32_t far_end_blocks_ = 0;
};

}  // namespace vesk::pipeline
