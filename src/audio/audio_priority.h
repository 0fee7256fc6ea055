#pragma once

#include "common/app_log.h"

namespace vesk::audio {

// Raises the calling audio or processing thread unless VESK_MMCSS is "off" (real-time scheduling on Linux,
// the "Pro Audio" multimedia class on Windows), and tells the run's log once what the first such thread got
// (every later thread asks the same way and gets the same). Call it when the thread starts, never from a
// device callback.
void raise_audio_thread();

// Raises a thread that carries the translated voice between the service and the pipeline (the engine
// runtime's workers) to the audio servers' nice level, never to real-time: their work (parsing, TLS) is
// not bounded, and real-time would let it starve the rest of the machine. Same VESK_MMCSS switch; no log.
void raise_engine_thread();

// Where that one line goes; a new log starts a new "once". Set it before the streams open.
void set_priority_log(AppLogPtr log);

}  // namespace vesk::audio
