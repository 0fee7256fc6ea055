#pragma once

#include <cstdint>
#include <string>

#include "audio/audio_error.h"

namespace vesk::pipeline {

// Why a pipeline did not start.
struct PipelineError {
    enum class Kind : std::uint8_t { Audio, Routing };

    Kind kind = Kind::Routing;
    audio::AudioError audio;  // Audio only
    std::string text;         // Routing only

    static PipelineError from_audio(audio::AudioError e) { return {Kind::Audio, std::move(e), {}}; }
    static PipelineError routing(std::string t) { return {Kind::Routing, {}, std::move(t)}; }

    // "áudio: {}" / "roteamento inválido: {}".
    std::string display() const;

    bool operator==(const PipelineError&) const = default;
};

}  // namespace vesk::pipeline
