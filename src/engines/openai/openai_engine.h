#pragma once

#include <expected>
#include <memory>
#include <string>

#include "engines/engine.h"
#include "engines/openai/openai_settings.h"

namespace vesk::engines {

// The engine "openai": each session is one WebSocket to the
// realtime-translation endpoint, sending the caller's speech as 24 kHz PCM16
// and delivering translated speech plus both transcripts.
class OpenAiEngine final : public Engine {
  public:
    explicit OpenAiEngine(OpenAiSettings settings) : settings_(std::move(settings)) {}

    // Built from OPENAI_API_KEY and VESK_OPENAI_BASE; MissingConfig when either
    // is unusable.
    static std::expected<std::shared_ptr<OpenAiEngine>, EngineError> from_environment();

    std::string name() const override { return "openai"; }
    // Connects, configures the output language and completes once the service
    // acknowledged it.
    asio::awaitable<OpenResult> open(std::string target_language) const override;

    const OpenAiSettings& settings() const { return settings_; }

  private:
    OpenAiSettings settings_;
};

}  // namespace vesk::engines
