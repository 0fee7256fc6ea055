#pragma once

#include <string_view>

#include "engines/engine_event.h"

// Whether an event's text shows the key: error and notice texts reach the user and the log.
inline bool leaks_key(const vesk::engines::EngineEvent& event, std::string_view key) {
    using vesk::engines::EngineEvent;
    if (const auto* e = event.get_if<EngineEvent::Error>()) {
        return e->text.find(key) != std::string_view::npos;
    }
    if (const auto* n = event.get_if<EngineEvent::Notice>()) {
        return n->text.find(key) != std::string_view::npos;
    }
    return false;
}
