#pragma once

#include <expected>
#include <string>
#include <vector>

#include "platform/process.h"

namespace vesk::platform {

// Starts a program with the given arguments (each one argument, never read by a shell) and returns its
// process id. `program` without a folder is looked up in PATH. The child starts with none of what this
// process set up for its own instance control (no signal blocked), and with the environment
// env::for_children gives (no service key, nothing a `.env` said).
std::expected<ProcessId, std::string> spawn_program(const std::string& program,
                                                    const std::vector<std::string>& args);

// The same for a program nobody waits for (an opener that may stay until its viewer closes): it leaves no
// zombie and the caller never blocks on it.
std::expected<void, std::string> spawn_detached(const std::string& program,
                                                const std::vector<std::string>& args);

}  // namespace vesk::platform
