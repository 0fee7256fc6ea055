#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace vesk::platform {

// Starts a program with the given arguments (each one argument, never read by a shell) and returns its
// PID. `program` without a slash is looked up in PATH. The child starts with no signal blocked, whatever
// this process blocks for its own signal thread, and with the environment env::for_children gives (no
// service key, nothing a `.env` said).
std::expected<pid_t, std::string> spawn_program(const std::string& program,
                                                const std::vector<std::string>& args);

// The same for a program nobody waits for (an opener that may stay until its viewer closes): a thread on
// the side reaps it, so it leaves no zombie and the caller never blocks on it.
std::expected<void, std::string> spawn_detached(const std::string& program,
                                                const std::vector<std::string>& args);

}  // namespace vesk::platform
