#pragma once

#include <cstdint>

namespace vesk::platform {

// A process's number as the system gives it (a PID on Linux, a process id on Windows).
using ProcessId = std::int64_t;

ProcessId current_process_id();

}  // namespace vesk::platform
