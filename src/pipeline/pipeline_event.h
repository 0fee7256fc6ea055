/*
 * Defines the messages a direction sends: one struct per happening, held in a variant and
 * convertible to an event without a cast. kind() reads the variant's index for a plain switch,
 * while get_if() gives the data. Text and numbers travel by value and the metrics snapshot through
 * a shared pointer, so a queued event does not refer back to its sender.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "audio/stream_stats.h"
#include "pipeline/direction.h"
#include "pipeline/metrics/metrics_snapshot.h"

namespace vesk::pipeline {

// What a direction reports to the run loop; the alternatives' order is their discriminant. Payload types
// have constructors so they can be built inside co_await expressions (see engines/engine_event.h).
struct PipelineEvent {
    struct TranslatingChanged {
        explicit TranslatingChanged(bool v = false) : on(v) {}
        bool on;
    };
    struct EngineReady {};
    struct SourceText {
        explicit SourceText(std::string v = {}) : text(std::move(v)) {}
        std::string text;
    };
    struct TranslatedText {
        explicit TranslatedText(std::string v = {}) : text(std::move(v)) {}
        std::string text;
    };
    struct FirstAudioLatency {
        explicit FirstAudioLatency(std::chrono::microseconds v = {}) : latency(v) {}
        std::chrono::microseconds latency;
    };
    struct VoicePlaying {
        explicit VoicePlaying(bool v = false) : playing(v) {}
        bool playing;
    };
    struct SpeechStarted {};
    struct SpeechEnded {};
    struct SampleLoss {
        SampleLoss() = default;
        SampleLoss(audio::StreamStats c, audio::StreamStats p) : capture(c), playback(p) {}
        audio::StreamStats capture;
        audio::StreamStats playback;
    };
    // Shared and const, so copying the event does not copy the snapshot; null in a default-built
    // one.
    struct Metrics {
        explicit Metrics(std::shared_ptr<const MetricsSnapshot> s = {}) : snapshot(std::move(s)) {}
        std::shared_ptr<const MetricsSnapshot> snapshot;
    };
    struct Notice {
        explicit Notice(std::string v = {}) : text(std::move(v)) {}
        std::string text;
    };
    struct Error {
        explicit Error(std::string v = {}) : text(std::move(v)) {}
        std::string text;
    };

    // Must list the alternatives in the same order as Payload: kind() casts the index, so
    // SourceText at index 2 must be the third name here. A swap would compile and report the wrong
    // kind.
    enum class Kind : std::uint8_t {
        TranslatingChanged,
        EngineReady,
        SourceText,
        TranslatedText,
        FirstAudioLatency,
        VoicePlaying,
        SpeechStarted,
        SpeechEnded,
        SampleLoss,
        Metrics,
        Notice,
        Error
    };
    using Payload =
        std::variant<TranslatingChanged, EngineReady, SourceText, TranslatedText, FirstAudioLatency,
                     VoicePlaying, SpeechStarted, SpeechEnded, SampleLoss, Metrics, Notice, Error>;

    // Excluding PipelineEvent itself leaves copies to the copy constructor; otherwise this
    // template would be the better match for a non-const event. The explicit payload constructors
    // keep a bare string from becoming an event, as four alternatives hold text.
    template <class X>
    requires(!std::is_same_v<std::remove_cvref_t<X>, PipelineEvent> && std::is_constructible_v<Payload, X&&>)
        PipelineEvent(X&& x)
        : payload(std::forward<X>(x)) {}  // NOLINT: implicit on purpose

    Kind kind() const { return static_cast<Kind>(payload.index()); }
    // Null when the event holds another alternative; the pointer is into this event and lives no
    // longer than it.
    template <class X>
    const X* get_if() const {
        return std::get_if<X>(&payload);
    }

    Payload payload;
};

// An event as the run loop receives it: which direction, what happened.
struct DirectedEvent {
    Direction direction = Direction::Outbound;
    PipelineEvent event;
};

// For logs and test failures: "Notice(motor atrasado: frame descartado)", "SpeechStarted".
std::string describe(const PipelineEvent& event);

}  // namespace vesk::pipeline
