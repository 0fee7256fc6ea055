#pragma once

#include <memory>
#include <string>

#include "engines/engine.h"
#include "engines/gemini/gemini_connector.h"
#include "engines/gemini/gemini_settings.h"

namespace vesk::engines {

// The engine named "gemini": live translation over the Gemini Live API, switching to a resumed connection
// when the service announces it will close the current one.
class GeminiEngine final : public Engine {
  public:
    GeminiEngine(GeminiSettings settings, std::shared_ptr<const GeminiConnector> connector)
        : settings_(std::move(settings)), connector_(std::move(connector)) {}

    std::string name() const override { return "gemini"; }
    asio::awaitable<OpenResult> open(std::string target_language) const override;

  private:
    GeminiSettings settings_;
    std::shared_ptr<const GeminiConnector> connector_;
};

}  // namespace vesk::engines
