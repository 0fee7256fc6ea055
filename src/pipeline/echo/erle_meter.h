#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace vesk::pipeline {

// Echo return loss enhancement measured from energies: how much weaker the capture is after cancellation
// than before, over the blocks where the reference carries far-end voice. Smoothed (about 0.2 s of such
// blocks) and reported in dB. Silent capture (digital zero) and blocks without far-end voice are left
// out: there is nothing to measure in them.
class ErleMeter {
  public:
    // One 10 ms block: the reference analysed for it, the capture before and after cancellation.
    void add(std::span<const float> reference, std::span<const float> before, std::span<const float> after);

    // The smoothed value; none before the first block with far-end voice.
    std::optional<double> erle_db() const;
    // Blocks with far-end voice counted since the last call.
    std::uint32_t take_far_end_blocks();

  private:
    double energy_before_ = 0.0;
    double energy_after_ = 0.0;
    bool seen_ = false;
    std::uint32_t far_end_blocks_ = 0;
};

}  // namespace vesk::pipeline
