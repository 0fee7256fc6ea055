/*
 * Selects WebRTC echo cancellation on Linux, building nothing until the returned factory is
 * called.
 */
#include "pipeline/echo/system_echo_canceller.h"

#include "pipeline/echo/linux/webrtc_echo_processor.h"

namespace vesk::pipeline {

EchoCancellerFactory system_echo_canceller() {
    return make_webrtc_echo_canceller;
}

}  // namespace vesk::pipeline
