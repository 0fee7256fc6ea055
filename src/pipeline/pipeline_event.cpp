/*
 * Turns an event into text by visiting its payload, with the alternative's name first and its
 * value, if it has one, in brackets.
 */
#include "pipeline/pipeline_event.h"

#include <fmt/format.h>

namespace vesk::pipeline {

namespace {
// std::visit needs an overload for each alternative of the payload, so adding one to PipelineEvent
// without adding it here stops the build.
struct Describe {
    std::string operator()(const PipelineEvent::TranslatingChanged& e) const {
        return fmt::format("TranslatingChanged({})", e.on);
    }
    std::string operator()(const PipelineEvent::EngineReady&) const { return "EngineReady"; }
    std::string operator()(const PipelineEvent::SourceText& e) const { return "SourceText(" + e.text + ")"; }
    std::string operator()(const PipelineEvent::TranslatedText& e) const {
        return "TranslatedText(" + e.text + ")";
    }
    std::string operator()(const PipelineEvent::FirstAudioLatency& e) const {
        // Whole milliseconds with the rest cut off: 1999 us prints as 1 ms.
        return fmt::format("FirstAudioLatency({} ms)", e.latency.count() / 1000);
    }
    std::string operator()(const PipelineEvent::VoicePlaying& e) const {
        return fmt::format("VoicePlaying({})", e.playing);
    }
    std::string operator()(const PipelineEvent::SpeechStarted&) const { return "SpeechStarted"; }
    std::string operator()(const PipelineEvent::SpeechEnded&) const { return "SpeechEnded"; }
    std::string operator()(const PipelineEvent::SampleLoss& e) const {
        // Only the delivered frame counts are printed, capture first, then playback.
        return fmt::format("SampleLoss({}, {})", e.capture.delivered_frames, e.playback.delivered_frames);
    }
    std::string operator()(const PipelineEvent::Metrics& e) const {
        // A default-built Metrics holds no snapshot and prints as "Metrics()".
        return "Metrics(" + (e.snapshot ? e.snapshot->text() : std::string()) + ")";
    }
    std::string operator()(const PipelineEvent::Notice& e) const { return "Notice(" + e.text + ")"; }
    std::string operator()(const PipelineEvent::Error& e) const { return "Error(" + e.text + ")"; }
};
}  // namespace

std::string describe(const PipelineEvent& event) {
    return std::visit(Describe{}, event.payload);
}

}  // namespace vesk::pipeline
