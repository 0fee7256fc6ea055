#pragma once

#include <string>
#include <string_view>

#include "audio/audio_error.h"

namespace vesk::audio {

// "erro do backend de áudio: roteamento por app (<step>): <text>".
AudioError route_error(std::string_view step, const std::string& text);

}  // namespace vesk::audio
