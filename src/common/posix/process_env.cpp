/*
 * Reads and changes the process environment through the C library, copying what it returns so that
 * a later set or unset cannot alter it.
 */
#include "common/process_env.h"

#include <cstdlib>

extern char** environ;

namespace vesk::env::process {

std::optional<std::string> get(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    // An unset variable gives nullopt; one set to nothing gives an empty string.
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

void set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

void unset(const std::string& name) {
    ::unsetenv(name.c_str());
}

std::vector<std::string> entries() {
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        out.emplace_back(*entry);
    }
    return out;
}

bool same_name(std::string_view a, std::string_view b) {
    return a == b;
}

}  // namespace vesk::env::process
