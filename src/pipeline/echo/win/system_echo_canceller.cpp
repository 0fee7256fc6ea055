/*
 * Returns an empty std::function; calling it untested would throw std::bad_function_call.
 */
#include "pipeline/echo/system_echo_canceller.h"

namespace vesk::pipeline {

EchoCancellerFactory system_echo_canceller() {
    return {};
}

}  // namespace vesk::pipeline
