#pragma once

#include <chrono>
#include <string>

#include "common/time_source.h"
#include "engines/engine.h"

namespace vesk::engines {

// A local stand-in for a translation service: every chunk comes back unchanged as translated audio after
// a fixed delay. Lets the whole program run end to end without an account or a network.
class EchoEngine final : public Engine {
  public:
    static constexpr std::chrono::milliseconds kDefaultDelay{500};

    explicit EchoEngine(std::chrono::milliseconds delay = kDefaultDelay, TimeSource& clock = steady_time())
        : delay_(delay), clock_(&clock) {}

    std::string name() const override { return "echo"; }
    // Never fails and completes at once.
    asio::awaitable<OpenResult> open(std::string target_language) const override;

  private:
    std::chrono::milliseconds delay_;
    TimeSource* clock_;
};

}  // namespace vesk::engines
