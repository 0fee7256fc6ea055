#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio_error.h"
#include "audio/route/audio_policy.h"

namespace vesk::audio::win {

// The audio policy of this Windows: COM for the calling thread (multithreaded; a thread already in another
// apartment keeps it) and the undocumented policy configuration factory. Errors name the step, "COM" or
// "fábrica". The object belongs to the thread that made it.
std::expected<std::unique_ptr<AudioPolicy>, AudioError> open_system_audio_policy();

// Every process of a Toolhelp snapshot, or the system's error text.
std::expected<std::vector<RunningProcess>, std::string> running_processes();

}  // namespace vesk::audio::win
