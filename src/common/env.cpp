#include "common/env.h"

#include <cstdlib>
#include <set>

#include "common/guarded.h"
#include "common/text.h"

namespace vesk::env {

namespace {

Guarded<std::set<std::string>>& dotenv_names() {
    static Guarded<std::set<std::string>> names;
    return names;
}

bool came_from_dotenv(const std::string& name) {
    return dotenv_names().lock()->contains(name);
}

}  // namespace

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

void set_from_dotenv(const std::string& name, const std::string& value) {
    dotenv_names().lock()->insert(name);
    set(name, value);
}

std::optional<std::string> get_from_process(const std::string& name) {
    if (came_from_dotenv(name)) {
        return std::nullopt;
    }
    return get(name);
}

std::optional<std::string> get_nonblank_from_process(const std::string& name) {
    auto value = get_from_process(name);
    if (!value || text::trim(*value).empty()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace vesk::env
