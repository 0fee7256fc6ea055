/*
 * Supplies the router's monotonic instant and UTC hour as callables over the standard clocks.
 */
#include "engines/router/router_clock.h"

namespace vesk::engines {

std::uint32_t utc_hour_of(std::int64_t unix_seconds) {
    // Without this, -3600 would give -1 % 24 = -1, which the unsigned cast turns into a huge hour.
    if (unix_seconds < 0) {
        return 0;
    }
    return static_cast<std::uint32_t>((unix_seconds / 3600) % 24);
}

RouterClock RouterClock::system() {
    return RouterClock{
        [] { return std::chrono::steady_clock::now(); },
        [] {
            const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
            return utc_hour_of(std::chrono::floor<std::chrono::seconds>(since_epoch).count());
        },
    };
}

}  // namespace vesk::engines
