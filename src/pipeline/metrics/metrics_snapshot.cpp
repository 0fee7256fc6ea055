/*
 * Condenses lists of raw measurements into medians, percentiles, maxima and class counts, and
 * prints them as one log line. The of() functions work on their own copies, so the caller's lists
 * keep their order. A figure with no data stays unset all the way to text(), which shows a dash
 * for it instead of a misleading zero.
 */
#include "pipeline/metrics/metrics_snapshot.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace vesk::pipeline {

namespace {

using std::chrono::microseconds;

constexpr std::string_view kAbsent = "—";
// The limit is also written out as 1,05 in the text of text(), so the two must change together.
constexpr double kSlowFactor = 1.05;

// Needs n of at least 1, since n - 1 would wrap at zero. Halves round up: the median of 4 values
// is index 2 (1.5 rounded), the upper of the middle two, and the 95th percentile of 20 is index
// 18.
std::size_t rounded_index(double fraction, std::size_t n) {
    return static_cast<std::size_t>(std::llround(fraction * static_cast<double>(n - 1)));
}

// Takes the list by value because it sorts it. An empty list leaves all three results unset.
template <class T>
void summarise(std::vector<T> sorted, std::optional<T>& median, std::optional<T>& p95,
               std::optional<T>& max) {
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    if (n == 0) {
        return;
    }
    median = sorted[rounded_index(0.5, n)];
    // With few values the percentile would just repeat the maximum: for 10 of them the index is 9,
    // the last one.
    if (n >= 20) {
        p95 = sorted[rounded_index(0.95, n)];
    }
    max = sorted.back();
}

// Cuts to whole milliseconds without rounding, so 1999 µs prints as 1.
std::string ms(const std::optional<microseconds>& d) {
    if (!d) {
        return std::string(kAbsent);
    }
    return fmt::format("{}", std::chrono::duration_cast<std::chrono::milliseconds>(*d).count());
}

std::string factor(const std::optional<double>& f) {
    return f ? fmt::format("{:.2f}", *f) : std::string(kAbsent);
}

std::string ratio(const SimultaneityClass& c) {
    return fmt::format("{}/{}", c.simultaneous, c.total);
}

long long whole_ms(microseconds d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

DurationSummary DurationSummary::of(std::span<const microseconds> values) {
    DurationSummary s;
    s.count = values.size();
    summarise(std::vector<microseconds>(values.begin(), values.end()), s.median, s.p95, s.max);
    return s;
}

FactorSummary FactorSummary::of(std::span<const double> values) {
    FactorSummary s;
    s.count = values.size();
    // Strictly above: a factor of exactly 1.05 is not counted as slow.
    s.above_limit = static_cast<std::size_t>(
        std::count_if(values.begin(), values.end(), [](double f) { return f > kSlowFactor; }));
    summarise(std::vector<double>(values.begin(), values.end()), s.median, s.p95, s.max);
    return s;
}

SimultaneitySummary SimultaneitySummary::of(std::span<const SimultaneitySample> samples) {
    SimultaneitySummary s;
    std::vector<double> overlaps;
    overlaps.reserve(samples.size());
    for (const auto& sample : samples) {
        // The cast drops the fraction, so 1.999 s still counts as short and 2.000 s is medium.
        // Exactly 6 s is medium too; anything longer is long.
        const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(sample.length).count();
        SimultaneityClass& c = whole_seconds <= 1                         ? s.short_ones
                               : sample.length <= std::chrono::seconds(6) ? s.medium_ones
                                                                          : s.long_ones;
        ++c.total;
        // An overlap of exactly zero is not simultaneous. Zero and negative overlaps still enter
        // the median, which can therefore be negative when translations mostly start after the
        // speech.
        if (sample.overlap_seconds > 0.0) {
            ++c.simultaneous;
        }
        overlaps.push_back(sample.overlap_seconds);
    }
    if (!overlaps.empty()) {
        std::sort(overlaps.begin(), overlaps.end());
        // Takes the lower middle value for an even count, index 1 of 4, unlike rounded_index().
        // The samples are in seconds, the result in milliseconds.
        s.median_overlap_ms = overlaps[(overlaps.size() - 1) / 2] * 1000.0;
    }
    return s;
}

// The overall ratio is summed from the three length classes, so it needs no counter of its own.
std::string MetricsSnapshot::text() const {
    const SimultaneityClass all{
        simultaneity.short_ones.simultaneous + simultaneity.medium_ones.simultaneous +
            simultaneity.long_ones.simultaneous,
        simultaneity.short_ones.total + simultaneity.medium_ones.total + simultaneity.long_ones.total};
    const std::string rtf_line =
        fmt::format("RTF do motor por tradução mediana {}, p95 {}, máx {} (n={}, acima de 1,05: {})",
                    factor(real_time_factors.median), factor(real_time_factors.p95),
                    factor(real_time_factors.max), real_time_factors.count, real_time_factors.above_limit);
    const std::string overlap = simultaneity.median_overlap_ms
                                    ? fmt::format("{:.0f}", *simultaneity.median_overlap_ms)
                                    : std::string(kAbsent);
    const std::string simultaneity_line =
        fmt::format("simultâneas {} (curtas {}, médias {}, longas {}), sobreposição mediana {}", ratio(all),
                    ratio(simultaneity.short_ones), ratio(simultaneity.medium_ones),
                    ratio(simultaneity.long_ones), overlap);
    // Left out entirely when unknown, brackets included, rather than shown as a dash.
    const std::string per_minute =
        cost_per_minute_usd ? fmt::format(" (US$ {:.4f}/min)", *cost_per_minute_usd) : std::string();
    // Placeholders are filled by position, so a figure added or moved in the text needs the same
    // change in the argument list.
    return fmt::format(
        "falas {} | início→voz (aprox.) mediana {} ms, p95 {} ms, máx {} ms (n={}) | aquecimento mediana {} "
        "ms "
        "(n={}) | fim→fim mediana {} ms (n={}) | sem tradução {} | picotes na fala {} ms | cortado por "
        "excesso "
        "{} ms | pausas encurtadas {} ms | frames descartados: motor atrasado {}, velhos {}, reconexão {} | "
        "falhas de dispositivo {} (reabertos {}) | ruídos ignorados {} | {} | {} | custo US$ {:.4f}{}",
        utterances, ms(start_to_voice.median), ms(start_to_voice.p95), ms(start_to_voice.max),
        start_to_voice.count, ms(warm_up.median), warm_up.count, ms(end_to_end.median), end_to_end.count,
        without_translation, whole_ms(underrun_in_speech), whole_ms(trimmed), whole_ms(shortened_pauses),
        dropped_late, dropped_old, dropped_reconnecting, output_failures, device_reopens, noises_ignored,
        rtf_line, simultaneity_line, cost_usd, per_minute);
}

}  // namespace vesk::pipeline
