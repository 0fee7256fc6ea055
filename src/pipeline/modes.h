#pragma once

#include <cstdint>

namespace vesk::pipeline {

// Which directions a run starts: both (conversation), the user's voice only, or the other side only.
enum class DirectionMode : std::uint8_t { Conversation, SpeakOnly, ListenOnly };

// What the user's translation does when the other side talks over it: nothing, lower itself, or lower
// itself and then drop the rest.
enum class InterruptMode : std::uint8_t { Off, Duck, Cut };

// What keeps the other side's voice, coming back from loudspeakers, out of the user's microphone: nothing,
// the gate alone, or the echo canceller with the gate until it has learnt the room.
enum class EchoProtection : std::uint8_t { None, Gate, GateAndCanceller };

}  // namespace vesk::pipeline
