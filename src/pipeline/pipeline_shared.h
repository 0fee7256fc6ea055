#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "audio/playback_stream.h"
#include "common/guarded.h"
#include "common/time_source.h"
#include "pipeline/audio_frame.h"
#include "pipeline/direction.h"
#include "pipeline/echo/echo_canceller.h"
#include "pipeline/echo/echo_gate.h"
#include "pipeline/engine_link.h"
#include "pipeline/event_queue.h"
#include "pipeline/metrics/pipeline_metrics.h"
#include "pipeline/notifier.h"
#include "pipeline/phrases/phrase_state.h"
#include "pipeline/pipeline_event.h"
#include "pipeline/pipeline_timing.h"

namespace vesk::pipeline {

// Where audio handed to play() comes from. Translated audio is only written while translation is on.
enum class PlaySource : std::uint8_t { Original, Translated };

// The state of one direction shared by its processing thread, its session driver, the controls and the
// run loop. Each group has its own lock; only play() holds two at once (playback, then metrics or the
// playing-until instant).
class PipelineShared {
  public:
    PipelineShared(Direction direction, std::string language, EventSender<PipelineEvent> events,
                   std::unique_ptr<audio::PlaybackStream> playback, const PipelineTiming& timing,
                   TimeSource& clock = steady_time());

    const Direction direction;
    const std::string language;
    const PipelineTiming timing;
    // Every "now" and every wait of the direction.
    TimeSource& clock;

    // --- Operations
    void emit(PipelineEvent event) const { events_.send(std::move(event)); }
    // Ends the direction's event channel: its forwarder drains what was sent and ends.
    void end_events() const { events_.end(); }

    // Writes to the playback stream with the bookkeeping: nothing while muted (nor translated audio while
    // translation is off), both checked under the playback lock; write failures reported once until a
    // write succeeds; playing-until and the echo gate raised for voiced audio.
    void play(std::span<const float> samples, TimePoint now, PlaySource source = PlaySource::Original);
    // Mixes a cue over whatever this direction plays, starting within one device period and played whole;
    // nothing while muted. Voiced cues arm the echo gate like any other audio played here.
    void play_cue(std::span<const float> samples, TimePoint now);
    // Hands a frame released by the speech gate to the engine link.
    void send_to_engine(Frame frame, TimePoint now);
    bool is_connected() const;
    void wake_driver() { driver_wake.notify(); }

    // Interruption by the other side. A playback gain below 1 applies only while translation is on (the
    // original voice is never lowered); 1 always applies.
    void set_voice_gain(float gain);
    // The cut: from `at` on, the next check (cut_if_due, made by the processing thread after each read)
    // discards the queued translated voice, if translation is still on. A later schedule replaces it.
    void schedule_cut(TimePoint at);
    void cancel_cut();
    // Returns whether the cut was made.
    bool cut_if_due(TimePoint now);

    // Controls; both return the previous value.
    bool set_translating(bool on, TimePoint now);
    bool set_muted(bool on);

    // Reads under the owning lock.
    std::chrono::microseconds playback_queued() const;
    audio::StreamStats playback_stats() const;
    std::optional<TimePoint> last_voiced_translated() const;
    void set_last_voiced_translated(std::optional<TimePoint> t);
    std::optional<TimePoint> last_voiced_capture_sent() const;
    void set_last_voiced_capture_sent(TimePoint t);
    std::optional<TimePoint> playing_until() const;
    void set_playing_until(std::optional<TimePoint> t);
    std::shared_ptr<PhraseState> phrases() const;
    void install_phrases(std::shared_ptr<PhraseState> state);
    // Closes the playback stream (its audio thread stops); later plays fail quietly.
    void close_playback();

    // --- Guarded groups, each reachable only under its own lock
    Guarded<std::unique_ptr<audio::PlaybackStream>> playback;
    Guarded<EngineLink> link;
    Guarded<PipelineMetrics> metrics;
    Guarded<std::unique_ptr<EchoCanceller>> canceller;
    std::atomic<bool> canceller_ready{false};

    std::shared_ptr<EchoGate> echo_gate_to_arm;  // set before the direction runs, then read-only

    std::atomic<std::uint64_t> session_generation{0};
    std::atomic<std::uint64_t> capture_failures{0};
    Notifier driver_wake;

    std::atomic<bool> connect_at_start{false};
    std::atomic<bool> translating{false};
    std::atomic<bool> stopping{false};
    std::atomic<bool> output_error_reported{false};
    std::atomic<bool> engine_unavailable_reported{false};
    std::atomic<bool> muted{false};

  private:
    static constexpr std::int64_t kNoCut = std::numeric_limits<std::int64_t>::min();

    // After a write under the playback lock: counts and reports a failure (once until a write succeeds).
    bool write_ok(const std::expected<void, audio::AudioError>& written);

    EventSender<PipelineEvent> events_;

    Guarded<std::optional<TimePoint>> last_voiced_translated_;
    Guarded<std::optional<TimePoint>> last_voiced_capture_sent_;
    std::atomic<std::int64_t> cut_at_ns_{kNoCut};  // clock nanoseconds of the pending cut
    Guarded<std::optional<TimePoint>> playing_until_;
    Guarded<std::shared_ptr<PhraseState>> phrases_;
};

}  // namespace vesk::pipeline
