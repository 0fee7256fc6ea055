/*
 * Holds run-time overrides in a guarded map that get consults before the environment. Setting,
 * removing and resetting touch only that map.
 */
#include "app/keys/key_source.h"

#include <map>

#include "common/env.h"
#include "common/guarded.h"

namespace vesk::app::key_source {
namespace {

// nullopt: removed during the run.
using Overrides = std::map<std::string, std::optional<std::string>>;
Guarded<Overrides>& table() {
    static Guarded<Overrides> overrides;
    return overrides;
}

}  // namespace

std::optional<std::string> get(const std::string& name) {
    {
        const auto overrides = table().lock();
        if (const auto it = overrides->find(name); it != overrides->end()) {
            // Returned even when it is nullopt: that marks a removed name and must hide the
            // environment's value.
            return it->second;
        }
    }
    return env::get(name);
}

// The temporary lock lives to the end of the statement, so it covers the assignment as well.
void set(const std::string& name, const std::string& value) {
    (*table().lock())[name] = value;
}

void remove(const std::string& name) {
    (*table().lock())[name] = std::nullopt;
}

void reset() {
    table().lock()->clear();
}

}  // namespace vesk::app::key_source
