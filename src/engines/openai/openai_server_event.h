#pragma once

#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vesk::engines {

// One message of the realtime-translation service, reduced to what the session acts on.
struct OpenAiServerEvent {
    struct SessionUpdated {
        bool operator==(const SessionUpdated&) const = default;
    };
    // The "error" event; `text` is "label: message", not yet masked.
    struct Error {
        std::string text;
        bool operator==(const Error&) const = default;
    };
    // Decoded translated speech at the service's 24 kHz.
    struct AudioDelta {
        std::vector<float> samples_24k;
        bool operator==(const AudioDelta&) const = default;
    };
    struct InputTranscript {
        std::string text;
        bool operator==(const InputTranscript&) const = default;
    };
    struct OutputTranscript {
        std::string text;
        bool operator==(const OutputTranscript&) const = default;
    };
    struct SessionClosed {
        bool operator==(const SessionClosed&) const = default;
    };
    // Any other type, or a known type whose member is missing, of the wrong type or undecodable.
    struct Ignored {
        bool operator==(const Ignored&) const = default;
    };

    using Payload = std::variant<Ignored, SessionUpdated, Error, AudioDelta, InputTranscript,
                                 OutputTranscript, SessionClosed>;

    // Reads a parsed service message; anything but an object with a known "type" is Ignored.
    static OpenAiServerEvent from_json(const nlohmann::json& message);

    template <class X>
    const X* get_if() const {
        return std::get_if<X>(&payload);
    }
    bool operator==(const OpenAiServerEvent&) const = default;

    Payload payload;
};

// "label: message" of an "error" event's "error" member: the label is "code" when it is a string, else
// "type" when that is, else "erro"; the message is "message" when it is a string, else empty.
std::string openai_error_text(const nlohmann::json& error_object);

}  // namespace vesk::engines
