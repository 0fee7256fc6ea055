#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vesk::engines {

// What an engine session reports; the alternatives' order is the kinds' tag order.
//
// The payload types have constructors on purpose: g++ 12 destroys brace-initialised aggregate temporaries
// twice when they appear inside a co_await expression (`co_await events.send(Aggregate{...})`). Keep
// aggregates out of co_await expressions (build them in a named variable first).
struct EngineEvent {
    // Translated speech, mono float at 48 kHz, to be played.
    struct Audio {
        Audio() = default;
        explicit Audio(std::vector<float> v) : samples(std::move(v)) {}
        std::vector<float> samples;
        bool operator==(const Audio&) const = default;
    };
    // A fragment of the transcript of the translated speech (appended to what came before).
    struct TranslatedText {
        TranslatedText() = default;
        explicit TranslatedText(std::string v) : text(std::move(v)) {}
        std::string text;
        bool operator==(const TranslatedText&) const = default;
    };
    // A fragment of the transcript of the input speech.
    struct SourceText {
        SourceText() = default;
        explicit SourceText(std::string v) : text(std::move(v)) {}
        std::string text;
        bool operator==(const SourceText&) const = default;
    };
    // Informational message for the log and the user.
    struct Notice {
        Notice() = default;
        explicit Notice(std::string v) : text(std::move(v)) {}
        std::string text;
        bool operator==(const Notice&) const = default;
    };
    // Usage reported by this event alone; callers add successive events up. Unmeasured fields are 0.
    struct Usage {
        Usage() = default;
        Usage(std::uint64_t input, std::uint64_t output, double seconds, double usd)
            : input_tokens(input), output_tokens(output), audio_seconds(seconds), cost_usd(usd) {}
        std::uint64_t input_tokens = 0;
        std::uint64_t output_tokens = 0;
        double audio_seconds = 0.0;
        double cost_usd = 0.0;
        bool operator==(const Usage&) const = default;
    };
    // The session failed; always the last event.
    struct Error {
        Error() = default;
        explicit Error(std::string v) : text(std::move(v)) {}
        std::string text;
        bool operator==(const Error&) const = default;
    };
    // The session ended normally; always the last event.
    struct Closed {
        Closed() = default;
        bool operator==(const Closed&) const = default;
    };

    enum class Kind : std::uint8_t { Audio, TranslatedText, SourceText, Notice, Usage, Error, Closed };
    using Payload = std::variant<Audio, TranslatedText, SourceText, Notice, Usage, Error, Closed>;

    EngineEvent() = default;
    template <class X>
    requires(!std::is_same_v<std::remove_cvref_t<X>, EngineEvent> && std::is_constructible_v<Payload, X&&>)
        EngineEvent(X&& x)
        : payload(std::forward<X>(x)) {}  // NOLINT: implicit on purpose

    Kind kind() const { return static_cast<Kind>(payload.index()); }
    // Error or Closed: nothing may follow.
    bool is_final() const { return kind() == Kind::Error || kind() == Kind::Closed; }

    template <class X>
    const X* get_if() const {
        return std::get_if<X>(&payload);
    }
    template <class X>
    X* get_if() {
        return std::get_if<X>(&payload);
    }

    bool operator==(const EngineEvent&) const = default;

    Payload payload;
};

// A short description for logs and test failures ("Notice(eco para en-US)", "Audio(960 samples)").
std::string describe(const EngineEvent& event);

}  // namespace vesk::engines
