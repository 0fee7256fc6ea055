#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace vesk::pipeline {

// Echo return loss enhancement measured from energies: how much weaker the capture is after cancellation
// than before, over the blocks of one period (a second) where far-end voice can be heard, reported in dB.
// Summed over the period rather than smoothed block by block: the loud blocks, where the echo is, decide,
// and the quiet end of each far-end phrase does not pull the figure towards 0 dB. Silent capture (digital
// zero) and blocks without far-end voice are left out: there is nothing to measure in them.
class ErleMeter {
  public:
    struct Period {
        std::optional<double> erle_db;  // none without a block to measure
        std::uint32_t far_end_blocks = 0;
    };

    // One 10 ms block: whether the far end's voice can be in it, the capture before and after cancellation.
    void add(bool far_end_voice, std::span<const float> before, std::span<const float> after);

    // The period since the last call; starts the next.
    Period take();

  private:
    double energy_before_ = 0.0;
    double energy_after_ = 0.0;
    std::uint32_t far_end_blocks_ = 0;
};

}  // namespace vesk::pipeline
