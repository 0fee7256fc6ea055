#pragma once

#include <cstdint>
#include <vector>

namespace vesk::pipeline {

// The short beeps played on the user's headphones.
enum class CueKind : std::uint8_t { CueOn = 0, CueOff = 1, CueDropped = 2, CueMuted = 3 };

// The cue's samples at 48 kHz: its tones with 5 ms fades, 40 ms of silence between them.
std::vector<float> synthesize_cue(CueKind kind);

}  // namespace vesk::pipeline
