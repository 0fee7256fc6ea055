/*
 * Puts a process-wide table of names in front of the environment: get asks the table first and
 * falls back to env::get, while the other functions change only the table, under the same mutex.
 */
#include "app/key_source.h"

#include <map>
#include <mutex>

#include "common/env.h"

namespace vesk::app::key_source {
namespace {

std::mutex table_mutex;
// nullopt: removed during the run.
std::map<std::string, std::optional<std::string>>& table() {
    static std::map<std::string, std::optional<std::string>> overrides;  // guarded by table_mutex
    return overrides;
}

}  // namespace

std::optional<std::string> get(const std::string& name) {
    {
        std::lock_guard lock(table_mutex);
        // An entry holding nullopt is returned as it is, so a removed name does not fall through
        // to the environment.
        if (const auto it = table().find(name); it != table().end()) {
            return it->second;
        }
    }
    return env::get(name);
}

void set(const std::string& name, const std::string& value) {
    std::lock_guard lock(table_mutex);
    table()[name] = value;
}

void remove(const std::string& name) {
    std::lock_guard lock(table_mutex);
    table()[name] = std::nullopt;
}

void reset() {
    std::lock_guard lock(table_mutex);
    table().clear();
}

}  // namespace vesk::app::key_source
