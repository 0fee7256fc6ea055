#pragma once

#include <chrono>
#include <string>

#include "engines/engine.h"

namespace vesk::engines {

// A local stand-in for a translation service: every chunk comes back unchanged as translated audio after
// a fixed delay. Lets the whole program run end to end without an account or a network.
class EchoEngine final : public Engine {
  public:
    static constexpr std::chrono::milliseconds kDefaultDelay{500};

    explicit EchoEngine(std::chrono::milliseconds delay = kDefaultDelay) : delay_(delay) {}

    std::string name() const override { return "echo"; }
    // Never fails and completes at once.
    asio::awaitable<OpenResult> open(std::string target_language) const override;

  private:
    std::chrono::milliseconds delay_;
};

}  // namespace vesk::engines
