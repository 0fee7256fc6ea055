/*
 * Gives the calling process's PID, widened to the 64-bit ProcessId.
 */
#include "platform/process.h"

#include <unistd.h>

namespace vesk::platform {

ProcessId current_process_id() {
    return ::getpid();
}

}  // namespace vesk::platform
