#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace vesk::pipeline {

// Waits between reopen attempts, indexed by the number of consecutive failures (the last entry repeats).
using BackoffTable = std::array<std::chrono::milliseconds, 6>;
inline constexpr BackoffTable kBackoffTable{
    std::chrono::milliseconds(500),   std::chrono::milliseconds(1'000), std::chrono::milliseconds(2'000),
    std::chrono::milliseconds(4'000), std::chrono::milliseconds(8'000), std::chrono::milliseconds(15'000)};

// 0.8 .. 1.2 from the sub-second nanoseconds of the wall clock, so two directions failing together do
// not retry in lockstep. Before the epoch: 0.8.
double backoff_jitter(std::int64_t nanoseconds_since_epoch);
double backoff_jitter_now();

// The wait after `failures` consecutive failures (0 = the first) with the given jitter factor.
std::chrono::microseconds backoff_delay(const BackoffTable& table, std::uint32_t failures, double jitter);

}  // namespace vesk::pipeline
