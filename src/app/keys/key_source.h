#pragma once

#include <optional>
#include <string>

// Where the engine builder, the minutes job and the phrase preparation read API keys at run time. At
// start-up the stored keys, the real environment and `.env` have all been merged into the process
// environment (in that order of precedence). After that the environment is never changed again (other
// threads may be reading it), so keys set or cleared from the settings page during the run land here, in
// one locked process-wide table that overrides the environment.
namespace vesk::app::key_source {

// The key as the run sees it: set or cleared during the run, else from the process environment.
std::optional<std::string> get(const std::string& name);
void set(const std::string& name, const std::string& value);
// The variable counts as absent for the rest of the run, whatever the environment holds.
void remove(const std::string& name);
// Forgets every change made during the run (tests).
void reset();

}  // namespace vesk::app::key_source
