#pragma once

#include "common/app_log.h"
#include "platform/thread_priority.h"

namespace vesk::audio {

// Raises the calling audio or processing thread unless VESK_MMCSS is "off", and tells the run's log once
// what the first such thread got (every later thread asks the same way and gets the same). Call it when
// the thread starts, never from a device callback.
platform::PriorityGrant raise_audio_thread();

// Where that one line goes; a new log starts a new "once". Set it before the streams open.
void set_priority_log(AppLogPtr log);

}  // namespace vesk::audio
