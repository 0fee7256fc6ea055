#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace vesk::engines {

// Where the router reads time: the monotonic instant for cooldowns and the UTC hour of day for prices.
// Tests replace both. Both functions may be called from several threads at once.
struct RouterClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<std::uint32_t()> utc_hour;

    // The steady clock and the system clock's UTC hour.
    static RouterClock system();
};

// Whole seconds since 1970 divided by 3600, modulo 24; 0 for instants before 1970.
std::uint32_t utc_hour_of(std::int64_t unix_seconds);

}  // namespace vesk::engines
