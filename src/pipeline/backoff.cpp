/*
 * Turns a count of consecutive failures into the wait before the next attempt, scaled by a factor
 * taken from the wall clock.
 */
#include "pipeline/backoff.h"

#include <algorithm>

namespace vesk::pipeline {

double backoff_jitter(std::int64_t nanoseconds_since_epoch) {
    if (nanoseconds_since_epoch < 0) {
        return 0.8;
    }
    const std::int64_t sub_second = nanoseconds_since_epoch % 1'000'000'000;
    // Uses the last three digits of the nanoseconds: 250 gives 0.9, and 999 gives 1.1996, the
    // largest factor.
    return 0.8 + static_cast<double>(sub_second % 1000) * 0.0004;
}

double backoff_jitter_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return backoff_jitter(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

std::chrono::microseconds backoff_delay(const BackoffTable& table, std::uint32_t failures, double jitter) {
    // Nine failures use the last entry, 15 s; a jitter of 0.9 makes that 13.5 s.
    const auto base = table[std::min<std::size_t>(failures, table.size() - 1)];
    return std::chrono::microseconds(
        static_cast<std::int64_t>(static_cast<double>(std::chrono::microseconds(base).count()) * jitter));
}

}  // namespace vesk::pipeline
