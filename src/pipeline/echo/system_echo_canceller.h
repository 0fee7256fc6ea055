#pragma once

#include <functional>
#include <memory>

#include "audio/tap_reader.h"
#include "pipeline/echo/echo_canceller.h"

namespace vesk::pipeline {

using EchoCancellerFactory =
    std::function<std::unique_ptr<EchoCanceller>(std::unique_ptr<audio::TapReader> reference)>;

// The canceller this build runs, reading the headphones' tap: WebRTC's on Linux. Empty where the build has
// none (Windows: the WebRTC library is not built for MinGW), and the echo gate then works alone.
EchoCancellerFactory system_echo_canceller();

}  // namespace vesk::pipeline
