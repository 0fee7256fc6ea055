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

}  // namespace vesk::env
