#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/time_source.h"
#include "engines/engine.h"

namespace vesk::test {

// The order in which engines were asked to open, shared by several scripted engines so a test can see
// which one was tried first. Safe to use from any thread.
class OpenLog {
  public:
    void record(std::string name);
    std::vector<std::string> names() const;
    void clear();

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> names_;  // guarded by mutex_
};

// An engine whose every open follows a script: how long the open takes, whether it fails and with what,
// and what the opened session then does (events on a schedule, echoing the input, how it ends).
//
//   auto engine = std::make_shared<ScriptedEngine>("gemini", std::vector{
//       ScriptedEngine::Open::failing(EngineError::rejected("429 too many requests")),
//       ScriptedEngine::Open::failing(EngineError::timed_out(), 3s)});
//   // opens 1 and 2 fail, every later open succeeds with the default session (Closed when input ends)
class ScriptedEngine final : public engines::Engine {
  public:
    using Duration = std::chrono::milliseconds;

    struct TimedEvent {
        Duration at{0};  // after the open completed
        engines::EngineEvent event;
    };

    // What an opened session does.
    struct Session {
        enum class Ending : std::uint8_t {
            OnInputEnd,   // `final_event` once the caller drops `audio`; unsent scheduled events are dropped
            AfterEvents,  // `final_event` right after the last scheduled event, whatever the input does
        };

        std::vector<TimedEvent> events;  // in order of `at`
        bool echo_input = false;         // each chunk received comes straight back as an Audio event
        Ending ending = Ending::OnInputEnd;
        engines::EngineEvent final_event = engines::EngineEvent::Closed();

        // A session that delivers `events` and then ends with Error `text`.
        static Session failing_after(std::vector<TimedEvent> events, std::string text);
    };

    struct Open {
        Duration delay{0};                          // how long the open takes
        std::optional<engines::EngineError> error;  // fails with this after `delay`
        Session session;                            // otherwise opens this session

        static Open failing(engines::EngineError error, Duration delay = Duration{0});
        static Open opening();
        static Open opening(Session session, Duration delay = Duration{0});
    };

    // Open number i (from 0) follows script[i]; every open after the script follows `then`.
    // (Overloads rather than default arguments: the nested types are incomplete inside this class.)
    explicit ScriptedEngine(std::string name);
    ScriptedEngine(std::string name, std::vector<Open> script);
    ScriptedEngine(std::string name, std::vector<Open> script, Open then,
                   std::shared_ptr<OpenLog> log = nullptr);

    // An engine whose first `failures` opens fail with `error`, then open the default session.
    static std::shared_ptr<ScriptedEngine> failing_first(std::string name, std::size_t failures,
                                                         const engines::EngineError& error,
                                                         std::shared_ptr<OpenLog> log = nullptr);

    std::string name() const override { return name_; }
    boost::asio::awaitable<engines::OpenResult> open(std::string target_language) const override;

    // Appends to the script (opens not yet started will follow it).
    void add(Open open) const;
    // Open delays and timed events run on `clock` (the steady clock until this is called, before any open).
    void use_clock(TimeSource& clock) const { clock_.store(&clock); }

    std::size_t opens_started() const { return stats_->opens_started.load(); }
    std::size_t opens_failed() const { return stats_->opens_failed.load(); }
    std::size_t opens_abandoned() const { return stats_->opens_abandoned.load(); }  // cancelled mid-open
    std::size_t sessions_opened() const { return stats_->sessions_opened.load(); }
    std::size_t sessions_ended() const { return stats_->sessions_ended.load(); }  // tasks finished
    std::size_t chunks_received() const { return stats_->chunks_received.load(); }
    std::size_t samples_received() const { return stats_->samples_received.load(); }
    std::vector<std::string> languages() const;  // target language of every open, in order

    struct Stats {
        std::atomic<std::size_t> opens_started{0};
        std::atomic<std::size_t> opens_failed{0};
        std::atomic<std::size_t> opens_abandoned{0};
        std::atomic<std::size_t> sessions_opened{0};
        std::atomic<std::size_t> sessions_ended{0};
        std::atomic<std::size_t> chunks_received{0};
        std::atomic<std::size_t> samples_received{0};
    };

  private:
    Open next_open(const std::string& language) const;

    std::string name_;
    mutable std::atomic<TimeSource*> clock_{&steady_time()};
    std::shared_ptr<OpenLog> log_;
    std::shared_ptr<Stats> stats_ = std::make_shared<Stats>();  // shared with running sessions
    mutable std::mutex mutex_;
    mutable std::vector<Open> script_;            // guarded by mutex_
    mutable std::size_t next_ = 0;                // guarded by mutex_
    Open then_;                                   // immutable
    mutable std::vector<std::string> languages_;  // guarded by mutex_
};

}  // namespace vesk::test
