#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace vesk::engines {

// Why opening a session failed. The display text is what callers log and what the router classifies.
struct EngineError {
    enum class Kind : std::uint8_t { MissingConfig, ConnectFailed, Rejected, TimedOut };

    Kind kind = Kind::MissingConfig;
    std::string detail;  // replaces "{}" in the display text; unused for TimedOut

    static EngineError missing_config(std::string what) { return {Kind::MissingConfig, std::move(what)}; }
    static EngineError connect_failed(std::string why) { return {Kind::ConnectFailed, std::move(why)}; }
    static EngineError rejected(std::string why) { return {Kind::Rejected, std::move(why)}; }
    static EngineError timed_out() { return {Kind::TimedOut, {}}; }

    std::string display() const;

    bool operator==(const EngineError&) const = default;
};

}  // namespace vesk::engines
