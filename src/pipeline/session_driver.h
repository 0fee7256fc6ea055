#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engines/engine.h"
#include "pipeline/pipeline_shared.h"

namespace vesk::pipeline {

// One direction's engine session keeper, a task on the runtime: opens a session with a deadline, hands it
// the buffered frames, plays its translated audio and reports its texts, reopens with a growing, jittered
// delay when it fails or ends, and starts over at once when the session generation changes. Ends when the
// direction stops (or when its task is cancelled).
class SessionDriver {
  public:
    SessionDriver(std::shared_ptr<PipelineShared> shared, engines::EnginePtr engine);

    asio::awaitable<void> run();

  private:
    enum class Next : std::uint8_t { Open, Fail, End };

    asio::awaitable<Next> wait_until_wanted();
    asio::awaitable<Next> open_and_run();
    asio::awaitable<Next> run_session(engines::Receiver<engines::EngineEvent>& events);
    asio::awaitable<Next> fail();
    // False when the event ends the session (last_error_ is then set).
    bool handle(engines::EngineEvent& event);
    void handle_audio(std::vector<float>& samples);
    bool stale() const;

    std::shared_ptr<PipelineShared> shared_;
    engines::EnginePtr engine_;
    std::uint64_t generation_ = 0;
    std::uint32_t failures_ = 0;
    // Before the last successful open, restored when that session fails quickly.
    std::uint32_t failures_before_open_ = 0;
    TimePoint opened_at_{};
    std::string last_error_;
};

}  // namespace vesk::pipeline
