#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vesk::pipeline {

// Median, 95th percentile (only from 20 entries on) and maximum of a list of durations.
struct DurationSummary {
    std::optional<std::chrono::microseconds> median;
    std::optional<std::chrono::microseconds> p95;
    std::optional<std::chrono::microseconds> max;
    std::size_t count = 0;

    static DurationSummary of(std::span<const std::chrono::microseconds> values);
    bool operator==(const DurationSummary&) const = default;
};

struct FactorSummary {
    std::optional<double> median;
    std::optional<double> p95;
    std::optional<double> max;
    std::size_t count = 0;
    std::size_t above_limit = 0;  // factors above 1.05: the engine was slower than real time

    static FactorSummary of(std::span<const double> values);
    bool operator==(const FactorSummary&) const = default;
};

struct SimultaneityClass {
    std::size_t simultaneous = 0;  // translation was heard before the speaker finished
    std::size_t total = 0;
    bool operator==(const SimultaneityClass&) const = default;
};

struct SimultaneitySample {
    std::chrono::microseconds length{0};  // of the utterance
    double overlap_seconds = 0.0;         // end of speech minus first audio heard; positive = overlapped
};

struct SimultaneitySummary {
    SimultaneityClass short_ones;   // under 2 s
    SimultaneityClass medium_ones;  // up to 6 s
    SimultaneityClass long_ones;
    std::optional<double> median_overlap_ms;

    static SimultaneitySummary of(std::span<const SimultaneitySample> samples);
    bool operator==(const SimultaneitySummary&) const = default;
};

// One direction's figures since it started, as logged every 60 s.
struct MetricsSnapshot {
    std::uint64_t utterances = 0;
    DurationSummary start_to_voice;
    DurationSummary warm_up;
    DurationSummary end_to_end;
    FactorSummary real_time_factors;
    SimultaneitySummary simultaneity;
    std::uint64_t without_translation = 0;
    std::uint64_t noises_ignored = 0;
    std::uint64_t dropped_late = 0;
    std::uint64_t dropped_old = 0;
    std::uint64_t dropped_reconnecting = 0;
    std::uint64_t output_failures = 0;
    std::chrono::microseconds underrun_in_speech{0};
    std::chrono::microseconds trimmed{0};
    std::chrono::microseconds shortened_pauses{0};
    std::uint64_t device_reopens = 0;
    double cost_usd = 0.0;
    std::optional<double> cost_per_minute_usd;

    // The one-line display the run loop logs.
    std::string text() const;
};

}  // namespace vesk::pipeline
