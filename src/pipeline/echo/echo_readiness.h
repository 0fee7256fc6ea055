#pragma once

#include <cstdint>
#include <optional>

namespace vesk::pipeline {

// Whether the echo canceller has proven that it learnt the room: three one-second checks in a row with an
// echo return loss enhancement of at least 12 dB. It stays ready until the echo is seen coming through again
// (`lose`), and must then prove itself anew.
class EchoReadiness {
  public:
    static constexpr double kGoodErleDb = 12.0;
    static constexpr std::uint32_t kGoodChecksNeeded = 3;

    // One check (once a second); `erle_db` is none when nothing could be measured. Returns ready.
    bool check(std::optional<double> erle_db);
    void lose();
    bool ready() const { return ready_; }
    std::uint32_t consecutive_good() const { return consecutive_good_; }

  private:
    std::uint32_t consecutive_good_ = 0;
    bool ready_ = false;
};

}  // namespace vesk::pipeline
