#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "audio/stream_stats.h"
#include "pipeline/audio_frame.h"
#include "pipeline/metrics/metrics_snapshot.h"

namespace vesk::pipeline {

// One direction's measurements: how long after someone starts talking their translation is heard, how far
// it lags the end of speech, whether the engine keeps up, what was lost and what it cost. Fed by the
// processing thread and the session driver under the metrics lock; pure, every call takes `now`.
class PipelineMetrics {
  public:
    // Counters the pipeline and the engine link increase directly.
    std::uint64_t dropped_late = 0;
    std::uint64_t dropped_old = 0;
    std::uint64_t dropped_reconnecting = 0;
    std::uint64_t output_failures = 0;

    void utterance_start(TimePoint start, TimePoint now);
    void utterance_end(TimePoint end);
    void translated_chunk(TimePoint now, std::chrono::microseconds duration, bool voiced);
    // For voiced translated audio that will be heard at heard_at; the latency when it starts a new
    // translation of a waiting utterance.
    std::optional<std::chrono::microseconds> first_audio_check(TimePoint now, TimePoint heard_at);
    void session_connected(TimePoint now);
    void add_cost(double usd, TimePoint now);
    void tick(TimePoint now);
    // Translation switched off: what was waiting will never be heard.
    void reset_on_switch_off();

    MetricsSnapshot snapshot(const audio::StreamStats& playback, std::uint64_t capture_failures) const;

    std::uint64_t utterances() const { return utterances_; }
    std::size_t waiting_utterances() const { return queue_.size(); }

  private:
    struct Utterance {
        TimePoint start;
        std::optional<TimePoint> end;
        std::optional<TimePoint> first_audio;
        std::optional<TimePoint> last_audio;
        bool warm_up = false;
    };
    struct Run {
        TimePoint start;
        TimePoint last_voiced;
        std::chrono::microseconds accumulated{0};
        std::chrono::microseconds last_duration{0};
        std::chrono::microseconds pending_unvoiced{0};
    };

    void close_run();
    void finalise_end_to_end();
    void add_simultaneity(const Utterance& u);

    std::deque<Utterance> queue_;
    std::vector<std::chrono::microseconds> start_to_voice_;
    std::vector<std::chrono::microseconds> warm_up_;
    std::vector<std::chrono::microseconds> end_to_end_;
    std::vector<SimultaneitySample> simultaneity_;
    std::vector<double> real_time_factors_;
    std::optional<Run> run_;
    std::uint64_t utterances_ = 0;
    std::uint64_t without_translation_ = 0;
    std::uint64_t noises_ignored_ = 0;
    double cost_usd_ = 0.0;
    std::optional<TimePoint> first_cost_;
    std::optional<TimePoint> last_cost_;
    std::optional<TimePoint> last_connection_;
    std::optional<TimePoint> last_arrival_;
};

}  // namespace vesk::pipeline
