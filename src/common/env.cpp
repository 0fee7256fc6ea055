#include "common/env.h"

#include <cstdlib>

#include "common/text.h"

namespace vesk::env {

std::optional<std::string> get(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

std::optional<std::string> get_nonblank(const std::string& name) {
    auto value = get(name);
    if (!value || text::trim(*value).empty()) {
        return std::nullopt;
    }
    return value;
}

void set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

void unset(const std::string& name) {
    ::unsetenv(name.c_str());
}

}  // namespace vesk::env
