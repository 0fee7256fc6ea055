#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The process environment itself, as the system keeps it (bytes on POSIX, UTF-16 on Windows); env.h builds
// on it. Values cross this boundary as UTF-8.
namespace vesk::env::process {

std::optional<std::string> get(const std::string& name);
void set(const std::string& name, const std::string& value);
void unset(const std::string& name);
// Every entry as "NAME=value".
std::vector<std::string> entries();
// Whether two variable names are the same one (Windows ignores case).
bool same_name(std::string_view a, std::string_view b);

}  // namespace vesk::env::process
