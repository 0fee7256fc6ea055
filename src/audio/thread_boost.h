#pragma once

#include <string>

// The system's own ways to raise a thread, behind audio_priority (which decides whether to ask at all).
namespace vesk::audio::detail {

// Raises the calling audio or processing thread as far as the system lets it; returns the log's line
// saying what it got.
std::string boost_audio_thread();
// Raises an engine worker a little, never to real-time.
void boost_engine_thread();

}  // namespace vesk::audio::detail
