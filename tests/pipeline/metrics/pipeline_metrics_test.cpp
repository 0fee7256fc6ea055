/*
 * Feeds PipelineMetrics a scripted timeline of speech, translated chunks, ticks and costs, then
 * compares the latencies it returns and the figures in its snapshot. Speech waits from its start
 * until the first-audio check of a chunk claims it, or until a tick or a later translation gives
 * it up. Times are offsets from T0, so limits of many seconds are tested without waiting. The
 * summary tests skip the timeline and pass samples straight to the functions that compute medians,
 * percentiles and overlap classes.
 */
#include "pipeline/metrics/pipeline_metrics.h"
#include "support/case_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::pipeline {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;
using std::chrono::milliseconds;

const TimePoint T0{std::chrono::hours(1)};

// duration_cast truncates, so a fraction such as 0.024 * i may land one clock tick short; the
// tests on factors compare with a tolerance.
TimePoint at(double seconds) {
    return T0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// A translated chunk arriving as the session driver reports it: the arrival, then the first-audio check.
std::optional<microseconds> chunk(PipelineMetrics& m, double now, double heard_at,
                                  milliseconds length = 400ms) {
    // The arrival is recorded before the check, which then gives heard_at minus the start of the
    // waiting speech, or nullopt when the chunk continues a translation already heard.
    m.translated_chunk(at(now), length, true);
    return m.first_audio_check(at(now), at(heard_at));
}

TEST(PipelineMetricsTest, SnapshotTextOfAKnownSession) {
    PipelineMetrics m;
    m.session_connected(at(0));
    // An utterance of 2.5 s translated while it was still spoken.
    m.utterance_start(at(20), at(20.04));
    // The latency runs from the first argument of utterance_start: 21.1 - 20.0 = 1.1 s, where
    // 20.04 would give 1.06 s.
    EXPECT_EQ(chunk(m, 21.0, 21.1), microseconds(1'100'000));
    EXPECT_EQ(chunk(m, 21.5, 22.0), std::nullopt);
    EXPECT_EQ(chunk(m, 22.0, 22.4), std::nullopt);
    m.utterance_end(at(22.5));
    EXPECT_EQ(chunk(m, 22.5, 22.7), std::nullopt);
    EXPECT_EQ(chunk(m, 22.9, 23.0), std::nullopt);
    m.tick(at(24));
    // A click taken for speech, never translated.
    m.utterance_start(at(30), at(30));
    m.utterance_end(at(30.2));
    // Speech that never gets a translation.
    m.utterance_start(at(40), at(40));
    m.utterance_end(at(41.5));
    // The speech ended at 41.5, so it has waited 9.5 s here and is kept; at 52 it has waited 10.5
    // s and is given up.
    m.tick(at(51));
    EXPECT_EQ(m.waiting_utterances(), 1u);
    m.tick(at(52));
    EXPECT_EQ(m.waiting_utterances(), 0u);
    // Right after a reconnection: a warm-up latency.
    m.session_connected(at(60));
    m.utterance_start(at(62), at(62));
    // This comes soon after the connection at 60, so its 63.3 - 62 = 1300 ms goes to the warm-up
    // median and the ordinary one stays at n=1.
    EXPECT_EQ(chunk(m, 63.0, 63.3), microseconds(1'300'000));
    m.utterance_end(at(63.1));
    m.tick(at(70));
    // The total of 0.03 over the 60 s between the two costs gives 0.03 per minute.
    m.add_cost(0.01, at(20));
    m.add_cost(0.02, at(80));
    m.dropped_late = 1;
    m.dropped_old = 2;
    m.dropped_reconnecting = 3;
    m.output_failures = 4;

    audio::StreamStats playback;
    // At 48 kHz these three sample counts print as 100, 1000 and 20 ms. The reopened figure, 3, is
    // the one device failure below plus the 2 passed to snapshot, while the 4 failures come from
    // output_failures.
    playback.underrun_in_speech_samples = 4'800;
    playback.trimmed_samples = 48'000;
    playback.shortened_pause_samples = 960;
    playback.device_failures = 1;
    // End to end is the last heard time minus the speech end: 23.0 - 22.5 = 500 ms and 63.3 - 63.1
    // = 200 ms, and the median of two durations is the upper one. The overlaps are 22.5 - 21.1 =
    // 1400 ms and 63.1 - 63.3 = -200 ms, and there the lower one is printed. The factor is the 1.9
    // s between first and last arrival over four chunks of 400 ms, 1.19; the single chunk at 63.0
    // yields none.
    EXPECT_EQ(
        m.snapshot(playback, 2).text(),
        "falas 3 | início→voz (aprox.) mediana 1100 ms, p95 — ms, máx 1100 ms (n=1) | aquecimento mediana "
        "1300 ms (n=1) | fim→fim mediana 500 ms (n=2) | sem tradução 1 | picotes na fala 100 ms | cortado "
        "por excesso 1000 ms | pausas encurtadas 20 ms | frames descartados: motor atrasado 1, velhos 2, "
        "reconexão 3 | falhas de dispositivo 4 (reabertos 3) | ruídos ignorados 1 | RTF do motor por "
        "tradução "
        "mediana 1.19, p95 —, máx 1.19 (n=1, acima de 1,05: 1) | simultâneas 1/2 (curtas 0/1, médias 1/1, "
        "longas 0/0), sobreposição mediana -200 | custo US$ 0.0300 (US$ 0.0300/min)");
}

// Without samples the medians and maxima print a dash, counts and sums print zero, and the cost
// per minute is left out altogether.
TEST(PipelineMetricsTest, EmptySnapshotPrintsDashes) {
    PipelineMetrics m;
    EXPECT_EQ(
        m.snapshot({}, 0).text(),
        "falas 0 | início→voz (aprox.) mediana — ms, p95 — ms, máx — ms (n=0) | aquecimento mediana — ms "
        "(n=0) | fim→fim mediana — ms (n=0) | sem tradução 0 | picotes na fala 0 ms | cortado por excesso 0 "
        "ms | pausas encurtadas 0 ms | frames descartados: motor atrasado 0, velhos 0, reconexão 0 | falhas "
        "de dispositivo 0 (reabertos 0) | ruídos ignorados 0 | RTF do motor por tradução mediana —, p95 —, "
        "máx — (n=0, acima de 1,05: 0) | simultâneas 0/0 (curtas 0/0, médias 0/0, longas 0/0), sobreposição "
        "mediana — | custo US$ 0.0000");
}

TEST(SummaryTest, MedianAndP95Indices) {
    std::vector<microseconds> values;
    for (int i = 19; i >= 0; --i) {
        // Filled from 2000 ms down to 100 ms, so the expected indices hold only if the summary
        // sorts its input.
        values.push_back(milliseconds(100 * (i + 1)));
    }
    auto twenty = DurationSummary::of(values);
    EXPECT_EQ(twenty.median, milliseconds(1100));  // index round(9.5) = 10
    EXPECT_EQ(twenty.p95, milliseconds(1900));     // index round(18.05) = 18
    EXPECT_EQ(twenty.max, milliseconds(2000));
    // Takes away the smallest value, 100 ms. Nineteen samples are too few for a p95, while twenty
    // were enough.
    values.pop_back();
    auto nineteen = DurationSummary::of(values);
    EXPECT_FALSE(nineteen.p95);
    EXPECT_EQ(nineteen.median, milliseconds(1100));  // sorted 200..2000, index 9
    const std::vector<microseconds> two{milliseconds(10), milliseconds(20)};
    EXPECT_EQ(DurationSummary::of(two).median, milliseconds(20));
}

TEST(SummaryTest, SimultaneityClassesAndMedianOverlap) {
    // The lengths sit on the class borders: 1999 ms is short, 2000 and 6000 are medium, 6001 is
    // long. An overlap must be above zero to count as simultaneous, so the 500 ms sample with 0.0
    // raises only the total of its class.
    const std::vector<SimultaneitySample> samples{{milliseconds(1999), 0.1},
                                                  {milliseconds(2000), -0.3},
                                                  {milliseconds(6000), 0.5},
                                                  {milliseconds(6001), 0.2},
                                                  {milliseconds(500), 0.0}};
    const auto s = SimultaneitySummary::of(samples);
    EXPECT_EQ(s.short_ones, (SimultaneityClass{1, 2}));
    EXPECT_EQ(s.medium_ones, (SimultaneityClass{1, 2}));
    EXPECT_EQ(s.long_ones, (SimultaneityClass{1, 1}));
    ASSERT_TRUE(s.median_overlap_ms);
    EXPECT_NEAR(*s.median_overlap_ms, 100.0, 1e-9);  // sorted -0.3 0 0.1 0.2 0.5, index 2
}

TEST(PipelineMetricsTest, ShortClickIsIgnoredNotCounted) {
    PipelineMetrics m;
    m.utterance_start(at(0), at(0));
    m.utterance_end(at(0.2));
    EXPECT_EQ(m.utterances(), 0u);
    EXPECT_EQ(m.snapshot({}, 0).noises_ignored, 1u);
    m.utterance_start(at(1), at(1));
    // 251 ms of speech counts as an utterance, where the 200 ms above were taken for noise.
    m.utterance_end(at(1.251));
    EXPECT_EQ(m.utterances(), 1u);
}

struct GiveUpCase {
    const char* name;
    std::optional<double> end;
    double tick_at;
    bool given_up;
};

// The wait is 10 s from the end of the speech, or 40 s from its start while no end has come. The
// limit itself still waits: an end at 2.0 survives a tick at 12.0 and not one at 12.001.
class GiveUpTest : public testing::TestWithParam<GiveUpCase> {};

TEST_P(GiveUpTest, CountsWithoutTranslation) {
    PipelineMetrics m;
    m.utterance_start(at(0), at(0));
    if (GetParam().end) {
        m.utterance_end(at(*GetParam().end));
    }
    m.tick(at(GetParam().tick_at));
    EXPECT_EQ(m.snapshot({}, 0).without_translation, GetParam().given_up ? 1u : 0u);
    EXPECT_EQ(m.waiting_utterances(), GetParam().given_up ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, GiveUpTest,
                         testing::Values(GiveUpCase{"TenSecondsAfterEnd", 2.0, 12.001, true},
                                         GiveUpCase{"NotYet", 2.0, 12.0, false},
                                         GiveUpCase{"FortySecondsWithoutEnd", std::nullopt, 40.001, true},
                                         GiveUpCase{"ThirtyNineWithoutEnd", std::nullopt, 39.0, false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(PipelineMetricsTest, LaterTranslationGivesUpOnOldSpeech) {
    PipelineMetrics m;
    m.utterance_start(at(0), at(0));
    m.utterance_end(at(1));
    m.utterance_start(at(5), at(5));
    m.utterance_end(at(6));
    // A new translation 7.5 s after the first ended: that one is abandoned; the second gets the audio.
    EXPECT_EQ(chunk(m, 7.5, 7.6), microseconds(2'600'000));
    EXPECT_EQ(m.snapshot({}, 0).without_translation, 1u);
}

TEST(PipelineMetricsTest, RealTimeFactorOfSlowEngine) {
    PipelineMetrics m;
    // 1 s of audio in 50 chunks of 20 ms, one every 24 ms: 1.2 s of wall time.
    for (int i = 0; i < 51; ++i) {
        // The 51 arrivals span 50 gaps of 24 ms, 1.2 s, and are set against 50 chunks of audio,
        // 1.0 s. Counting all 51 chunks would give about 1.18.
        m.translated_chunk(at(0.024 * i), 20ms, true);
    }
    m.tick(at(3));
    const auto rtf = m.snapshot({}, 0).real_time_factors;
    ASSERT_EQ(rtf.count, 1u);
    EXPECT_NEAR(*rtf.median, 1.2, 1e-6);
    EXPECT_EQ(rtf.above_limit, 1u);
}

TEST(PipelineMetricsTest, UnvoicedChunksCountOnlyInsideARun) {
    PipelineMetrics m;
    m.translated_chunk(at(0), 20ms, false);  // no run: ignored
    m.translated_chunk(at(0.1), 100ms, true);
    // Its 100 ms belong to the run's audio; without them the factor would be 0.2 / 0.1 = 2.
    m.translated_chunk(at(0.2), 100ms, false);
    m.translated_chunk(at(0.3), 100ms, true);
    m.session_connected(at(0.4));  // closes the run
    const auto rtf = m.snapshot({}, 0).real_time_factors;
    ASSERT_EQ(rtf.count, 1u);
    EXPECT_NEAR(*rtf.median, 0.2 / 0.2, 1e-6);  // span 0.2 s over 100 + 100 ms accumulated
}

struct CostCase {
    const char* name;
    double last_at;
    std::optional<double> per_minute;
};

class CostTest : public testing::TestWithParam<CostCase> {};

TEST_P(CostTest, PerMinuteOnlyAfterThirtySeconds) {
    PipelineMetrics m;
    m.add_cost(0.01, at(0));
    // The rate is the total of 0.02 over the time between the two costs: 0.04 per minute at 30 s,
    // 0.01 at 120 s. Shorter spans give no rate.
    m.add_cost(0.01, at(GetParam().last_at));
    const auto s = m.snapshot({}, 0);
    EXPECT_DOUBLE_EQ(s.cost_usd, 0.02);
    ASSERT_EQ(s.cost_per_minute_usd.has_value(), GetParam().per_minute.has_value());
    if (GetParam().per_minute) {
        EXPECT_NEAR(*s.cost_per_minute_usd, *GetParam().per_minute, 1e-9);
    }
}

INSTANTIATE_TEST_SUITE_P(Spans, CostTest,
                         testing::Values(CostCase{"TwentySeconds", 20.0, std::nullopt},
                                         CostCase{"JustUnderThirtySeconds", 29.9, std::nullopt},
                                         CostCase{"ThirtySeconds", 30.0, 0.04},
                                         CostCase{"TwoMinutes", 120.0, 0.01}),
                         vesk::test::name_field);

TEST(PipelineMetricsTest, SwitchOffForgetsWaitingSpeech) {
    PipelineMetrics m;
    m.utterance_start(at(0), at(0));
    m.utterance_end(at(1));
    EXPECT_EQ(chunk(m, 1.5, 1.6), microseconds(1'600'000));
    m.utterance_start(at(2), at(2));
    m.reset_on_switch_off();
    EXPECT_EQ(m.waiting_utterances(), 0u);
    // The arrival was forgotten: the next chunk starts a new translation (nothing waits for it).
    m.utterance_start(at(2.2), at(2.2));
    // 200 ms is 2.4 - 2.2; had the speech from before the switch-off still been waiting, its start
    // at 2 would have given 400 ms.
    EXPECT_EQ(chunk(m, 2.3, 2.4), microseconds(200'000));
}

TEST(PipelineMetricsTest, WarmUpWithinTenSecondsOfConnection) {
    PipelineMetrics fresh;
    fresh.utterance_start(at(0), at(0));  // never connected
    chunk(fresh, 1, 1);
    EXPECT_EQ(fresh.snapshot({}, 0).warm_up.count, 1u);
    PipelineMetrics settled;
    settled.session_connected(at(0));
    // Speech starting exactly 10 s after the connection is already outside the warm-up.
    settled.utterance_start(at(10), at(10));
    chunk(settled, 11, 11);
    EXPECT_EQ(settled.snapshot({}, 0).start_to_voice.count, 1u);
}

}  // namespace
}  // namespace vesk::pipeline
