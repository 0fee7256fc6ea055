#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::env {

// The variable's value, or nothing when it is not set.
std::optional<std::string> get(const std::string& name);
// The value when it is set and not empty after trimming.
std::optional<std::string> get_nonblank(const std::string& name);
void set(const std::string& name, const std::string& value);
void unset(const std::string& name);

// Variables that decide where a secret may travel (service origins, trusted authorities) are honoured only
// when the user's own environment set them, never when a `.env` file in some working folder did.
// `set_from_dotenv` sets the variable and remembers where it came from; call it before any thread starts.
void set_from_dotenv(const std::string& name, const std::string& value);
// The value when the process environment itself had it (not set from `.env`).
std::optional<std::string> get_from_process(const std::string& name);
// Same, and not empty after trimming.
std::optional<std::string> get_nonblank_from_process(const std::string& name);

}  // namespace vesk::env
