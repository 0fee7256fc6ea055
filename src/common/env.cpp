#include "common/env.h"

#include <algorithm>
#include <map>
#include <set>

#include "common/guarded.h"
#include "common/process_env.h"
#include "common/text.h"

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
    process::set(name, value);
}

void unset(const std::string& name) {
    process::unset(name);
    dotenv_values().lock()->erase(name);
}

void set_from_dotenv(const std::string& name, const std::string& value) {
    (*dotenv_values().lock())[name] = value;
}

std::optional<std::string> get_from_process(const std::string& name) {
    return process::get(name);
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
    for (auto& entry : process::entries()) {
        // Windows keeps per-drive folders as entries whose names start with "=": the name ends at the
        // first "=" after the first character.
        const std::string_view name = std::string_view(entry).substr(0, entry.find('=', 1));
        if (std::ranges::none_of(*names, [&](const std::string& n) { return process::same_name(n, name); })) {
            out.push_back(std::move(entry));
        }
    }
    return out;
}

}  // namespace vesk::env
