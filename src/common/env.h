#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::env {

// The variable's value: the process environment's, else what a `.env` file set; nothing when neither has it.
std::optional<std::string> get(const std::string& name);
// The value when it is set and not empty after trimming.
std::optional<std::string> get_nonblank(const std::string& name);
// Changes the process environment itself: only before any thread runs (tests, start-up).
void set(const std::string& name, const std::string& value);
// Removes the variable, from the environment and from what `.env` set.
void unset(const std::string& name);

// What a `.env` file sets is seen through `get` by this process only. It never enters the process
// environment: no child inherits it, and nothing changes the environment once threads run.
void set_from_dotenv(const std::string& name, const std::string& value);
// The value when the process environment itself has it, never what a `.env` set. Variables that decide
// where a secret may travel (service origins, trusted authorities) are read only this way.
std::optional<std::string> get_from_process(const std::string& name);
// Same, and not empty after trimming.
std::optional<std::string> get_nonblank_from_process(const std::string& name);

// The environment a child process starts with: this process's, without the variables withheld (the
// service keys: a key stays with the program that uses it).
void withhold_from_children(const std::string& name);
std::vector<std::string> for_children();

}  // namespace vesk::env
