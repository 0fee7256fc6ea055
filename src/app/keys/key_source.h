#pragma once

#include <optional>
#include <string>

// Where the engine builder, the minutes job and the phrase preparation read API keys at run time: one
// locked process-wide table over the environment. The stored keys enter it at start-up, and keys set or
// cleared from the settings page during the run; without an entry the process environment's key counts,
// else the `.env`'s. Keys never enter the process environment, so no child process inherits them.
namespace vesk::app::key_source {

// The key as the run sees it: set or cleared during the run, else from the process environment.
std::optional<std::string> get(const std::string& name);
void set(const std::string& name, const std::string& value);
// The variable counts as absent for the rest of the run, whatever the environment holds.
void remove(const std::string& name);
// Forgets every change made during the run (tests).
void reset();

}  // namespace vesk::app::key_source
