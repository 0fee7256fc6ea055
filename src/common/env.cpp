/*
 * Looks variables up in the process environment first and then in a map of `.env` values, and
 * builds the environment list for child processes. The map and the set of withheld names each have
 * their own lock; the process environment has none here. A name must be withheld before
 * for_children runs to be missing from that list.
 */
#include "common/env.h"

#include <cstdlib>
#include <map>
#include <set>

#include "common/guarded.h"
#include "common/text.h"

extern char** environ;

namespace vesk::env {

namespace {

// What a `.env` file set: seen by this process only, never written into its environment, so that no
// child inherits it and the environment never changes once threads run.
Guarded<std::map<std::string, std::string>>& dotenv_values() {
    // Built on the first call, which C++ makes thread-safe, so it is ready whenever a caller needs
    // it.
    static Guarded<std::map<std::string, std::string>> values;
    return values;
}

Guarded<std::set<std::string>>& withheld() {
    static Guarded<std::set<std::string>> names;
    return names;
}

}  // namespace

std::optional<std::string> get(const std::string& name) {
    // A variable that is set but empty still counts as found and hides the `.env` value, so
    // get_nonblank then returns nothing.
    if (auto value = get_from_process(name)) {
        return value;
    }
    const auto values = dotenv_values().lock();
    if (const auto it = values->find(name); it != values->end()) {
        return it->second;
    }
    return std::nullopt;
}

std::optional<std::string> get_nonblank(const std::string& name) {
    auto value = get(name);
    if (!value || text::trim(*value).empty()) {
        return std::nullopt;
    }
    // Trimming is only the test; the caller gets the value with its surrounding spaces.
    return value;
}

void set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

void unset(const std::string& name) {
    ::unsetenv(name.c_str());
    dotenv_values().lock()->erase(name);
}

void set_from_dotenv(const std::string& name, const std::string& value) {
    (*dotenv_values().lock())[name] = value;
}

std::optional<std::string> get_from_process(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

std::optional<std::string> get_nonblank_from_process(const std::string& name) {
    auto value = get_from_process(name);
    if (!value || text::trim(*value).empty()) {
        return std::nullopt;
    }
    return value;
}

void withhold_from_children(const std::string& name) {
    withheld().lock()->insert(name);
}

std::vector<std::string> for_children() {
    const auto names = withheld().lock();
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // The name ends at the first "=", so "A=b=c" is checked as "A". Without any "=", find
        // returns npos and the whole entry is taken as the name.
        if (!names->contains(std::string(text.substr(0, text.find('='))))) {
            out.emplace_back(text);
        }
    }
    return out;
}

}  // namespace vesk::env
