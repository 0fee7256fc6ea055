/*
 * Renders an event as one short line by visiting its payload with a local struct that has one
 * overload per alternative. Audio is shown by its sample count, so a log line never carries the
 * samples themselves, while text payloads appear in full.
 */
#include "engines/engine_event.h"

#include <fmt/format.h>

namespace vesk::engines {

std::string describe(const EngineEvent& event) {
    struct Describe {
        std::string operator()(const EngineEvent::Audio& e) const {
            return fmt::format("Audio({} samples)", e.samples.size());
        }
        std::string operator()(const EngineEvent::TranslatedText& e) const {
            return fmt::format("TranslatedText({})", e.text);
        }
        std::string operator()(const EngineEvent::SourceText& e) const {
            return fmt::format("SourceText({})", e.text);
        }
        std::string operator()(const EngineEvent::Notice& e) const {
            return fmt::format("Notice({})", e.text);
        }
        std::string operator()(const EngineEvent::Usage& e) const {
            return fmt::format("Usage(in={}, out={}, seconds={}, usd={})", e.input_tokens, e.output_tokens,
                               e.audio_seconds, e.cost_usd);
        }
        std::string operator()(const EngineEvent::Error& e) const { return fmt::format("Error({})", e.text); }
        std::string operator()(const EngineEvent::Closed&) const { return "Closed"; }
    };
    // std::visit needs an overload for each alternative, so a type added to Payload without one
    // here does not compile.
    return std::visit(Describe{}, event.payload);
}

}  // namespace vesk::engines
