/*
 * Runs the engine sessions of one direction as a coroutine loop: wait until a session is wanted,
 * open it, consume its events, and back off and retry after a failure. Each step returns the next
 * one to take, and run() loops until that is End. The driver shares its state with the processing
 * thread and the controls through PipelineShared, and rechecks the stop flag and the session
 * generation after its waits, since either may have changed meanwhile. Translated audio passes
 * from the session's events through handle_audio to play().
 */
#include "pipeline/session_driver.h"

#include <variant>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engines/clock_wait.h"

namespace vesk::pipeline {

namespace {
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using engines::EngineEvent;

const std::string kSessionEnded = "o motor encerrou a sessão";
const std::string kOpenTimedOut = "o motor não abriu a sessão a tempo";
}  // namespace

SessionDriver::SessionDriver(std::shared_ptr<PipelineShared> shared, engines::EnginePtr engine)
    : shared_(std::move(shared)), engine_(std::move(engine)) {}

// The generation is noted when an open begins; set_translating raises the shared one to disown
// whatever the current session still delivers.
bool SessionDriver::stale() const {
    return shared_->session_generation.load() != generation_;
}

asio::awaitable<void> SessionDriver::run() {
    Next next = co_await wait_until_wanted();
    while (next != Next::End) {
        next = next == Next::Open ? co_await open_and_run() : co_await fail();
    }
}

asio::awaitable<SessionDriver::Next> SessionDriver::wait_until_wanted() {
    if (shared_->connect_at_start.load()) {
        co_return Next::Open;
    }
    for (;;) {
        // Cleared before the checks, not after them: a wake-up that comes between a check and the
        // wait then ends the wait at once instead of being lost.
        shared_->driver_wake.clear();
        if (shared_->stopping.load()) {
            co_return Next::End;
        }
        if (shared_->link.lock()->state() != EngineLink::State::Idle) {
            co_return Next::Open;
        }
        co_await shared_->driver_wake.wait();
    }
}

asio::awaitable<SessionDriver::Next> SessionDriver::open_and_run() {
    if (shared_->stopping.load()) {
        co_return Next::End;
    }
    // Noted before the open, so a renewal asked for while the engine is still connecting makes the
    // new session stale.
    generation_ = shared_->session_generation.load();
    // Whichever finishes first cancels the other; index 1 means that the deadline won.
    std::variant<engines::OpenResult, std::monostate> opened = co_await (
        engine_->open(shared_->language) || engines::wait_for(shared_->clock, shared_->timing.open_deadline));
    if (opened.index() == 1) {
        last_error_ = kOpenTimedOut;
        co_return Next::Fail;
    }
    auto& result = std::get<0>(opened);
    if (!result) {
        last_error_ = result.error().display();
        co_return Next::Fail;
    }
    engines::EngineSession session = std::move(*result);
    // The open may have taken as long as the deadline allows, so stop and renewal are checked
    // again before the link is connected.
    if (shared_->stopping.load()) {
        co_return Next::End;
    }
    if (stale()) {
        co_return Next::Open;  // the session is dropped here; a fresh one is opened at once
    }
    const TimePoint now = shared_->clock.now();
    // The count starts over on a successful open, but the old value is kept for handle() to
    // restore if the session fails too soon.
    failures_before_open_ = failures_;
    failures_ = 0;
    opened_at_ = now;
    shared_->link.lock()->connect(std::move(session.audio), now);
    shared_->metrics.lock()->session_connected(now);
    shared_->emit(PipelineEvent::EngineReady());
    // The session belongs to this coroutine's frame, which stays alive while run_session uses the
    // reference to its events. It is destroyed on return, before any back-off begins.
    co_return co_await run_session(session.events);
}

asio::awaitable<SessionDriver::Next> SessionDriver::run_session(engines::Receiver<EngineEvent>& events) {
    for (;;) {
        // Whatever a wake-up announced is checked right here; a stale permit must not cut the next read.
        shared_->driver_wake.clear();
        if (shared_->stopping.load()) {
            co_return Next::End;
        }
        if (stale()) {
            co_return Next::Open;
        }
        auto event = events.try_receive();
        if (!event) {
            // Checked only when no event is queued, so events received before the end are still
            // handled.
            if (events.ended()) {
                last_error_ = kSessionEnded;
                co_return Next::Fail;
            }
            // Waiting for readiness rather than for the event itself: when the wake-up wins the race,
            // an event that had just arrived stays queued instead of going down with the losing wait.
            co_await (events.ready() || shared_->driver_wake.wait());
            continue;
        }
        if (!handle(*event)) {
            co_return Next::Fail;
        }
    }
}

asio::awaitable<SessionDriver::Next> SessionDriver::fail() {
    if (shared_->stopping.load()) {
        co_return Next::End;
    }
    {
        const auto link = shared_->link.lock();
        // The very first failure of a direction that is buffering keeps its buffer for the next attempt.
        if (link->state() != EngineLink::State::Buffering || failures_ > 0) {
            link->set_dropping();
        }
    }
    // Uses the count before it is raised, so the first failure in a row takes the delay for 0. A
    // buffering link keeps its audio on that failure; on the next one the count is 1 and the link
    // goes to dropping.
    const auto delay = backoff_delay(shared_->timing.backoff, failures_, backoff_jitter_now());
    ++failures_;
    shared_->emit(PipelineEvent::Error(fmt::format("motor: {} — tentando de novo em {:.1f} s", last_error_,
                                                   std::chrono::duration<double>(delay).count())));
    // A wake-up since the session ended (renewal, stop) cuts the wait short.
    co_await (engines::wait_for(shared_->clock, delay) || shared_->driver_wake.wait());
    // Stop also wakes the wait, so it must be told apart from a renewal or an elapsed delay, which
    // both lead to a new attempt.
    co_return shared_->stopping.load() ? Next::End : Next::Open;
}

// Returns false when the session is over, with last_error_ set for the message that fail() sends.
// Text from a stale session is discarded, but its usage is still added to the cost.
bool SessionDriver::handle(EngineEvent& event) {
    if (auto* audio = event.get_if<EngineEvent::Audio>()) {
        handle_audio(audio->samples);
    } else if (auto* translated = event.get_if<EngineEvent::TranslatedText>()) {
        if (!stale()) {
            // The phrase state gets the text first, because the emit below moves it away. It is
            // offered only while translating; the event goes out either way.
            if (auto phrases = shared_->phrases(); phrases && shared_->translating.load()) {
                phrases->offer_text(translated->text, shared_->clock.now());
            }
            shared_->emit(PipelineEvent::TranslatedText(std::move(translated->text)));
        }
    } else if (auto* source = event.get_if<EngineEvent::SourceText>()) {
        if (!stale()) {
            shared_->emit(PipelineEvent::SourceText(std::move(source->text)));
        }
    } else if (auto* notice = event.get_if<EngineEvent::Notice>()) {
        shared_->emit(PipelineEvent::Notice(std::move(notice->text)));
    } else if (auto* usage = event.get_if<EngineEvent::Usage>()) {
        shared_->metrics.lock()->add_cost(usage->cost_usd, shared_->clock.now());
    } else if (auto* error = event.get_if<EngineEvent::Error>()) {
        last_error_ = error->text.empty() ? kSessionEnded : error->text;
        // With 3 failures before the open and an error 2 s into the session, inside the default 5
        // s window, the count returns to 3 and the back-off goes on growing. An error after 6 s
        // leaves it at 0.
        if (shared_->clock.now() - opened_at_ < shared_->timing.quick_failure_window) {
            failures_ = failures_before_open_;
        }
        return false;
    } else if (event.get_if<EngineEvent::Closed>()) {
        last_error_ = kSessionEnded;
        return false;
    }
    return true;
}

// The order of the steps matters: a stale chunk leaves no trace, a voiced one is noted even with
// translation off, and only then may the chunk be dropped, suppressed by the phrases, or measured
// and played.
void SessionDriver::handle_audio(std::vector<float>& samples) {
    if (stale()) {
        return;
    }
    const TimePoint now = shared_->clock.now();
    const bool voiced = is_voiced(samples);
    if (voiced) {
        // Even while translation is off: switching back on right after must renew the session.
        shared_->set_last_voiced_translated(now);
    }
    if (!shared_->translating.load()) {
        return;
    }
    // A suppressed chunk is neither counted in the metrics nor played.
    if (auto phrases = shared_->phrases(); phrases && phrases->suppress(samples, now)) {
        return;
    }
    std::optional<std::chrono::microseconds> latency;
    shared_->metrics.lock()->translated_chunk(now, samples_duration(samples.size()), voiced);
    if (voiced) {
        // Taken before play() queues this chunk, so it gives when the chunk starts to sound, not
        // when it ends: with 200 ms queued, now + 200 ms + kOutputLatency. The playback lock is
        // also released before metrics is locked, which avoids nesting them in the reverse of
        // play()'s order.
        const TimePoint heard_at = now + shared_->playback_queued() + kOutputLatency;
        latency = shared_->metrics.lock()->first_audio_check(now, heard_at);
    }
    if (latency) {
        shared_->emit(PipelineEvent::FirstAudioLatency(*latency));
    }
    // play() checks the translation flag again under its lock, so a switch-off since the check
    // above still stops this chunk.
    shared_->play(samples, now, PlaySource::Translated);
}

}  // namespace vesk::pipeline
