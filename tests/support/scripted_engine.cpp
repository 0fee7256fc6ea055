/*
 * Plays the provider side of a speech session from a script, so callers can be tested against
 * chosen delays, failures and events. open() takes the next script step, waits its delay and
 * either returns the step's error or starts three coroutines on one strand. Caller audio goes to
 * read_input, timed events come from play_schedule, and both feed one item queue that emit drains
 * into the caller's event queue. Since emit is the one writer of that queue, it alone decides when
 * the session ends, and it then cancels the other two. Counters sit in a shared Stats object that
 * the session tasks hold themselves, not through the engine.
 */
#include "support/scripted_engine.h"

#include <exception>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engines/clock_wait.h"

namespace vesk::test {
namespace {

namespace asio = boost::asio;
using engines::AudioChunk;
using engines::EngineEvent;
using engines::Receiver;
using engines::Sender;

// What the session's emitter hears from its input reader and its schedule.
struct Item {
    // InputEnded and ScheduleDone are bare markers: their `event` stays default-constructed, and
    // emit reads `event` for Kind::Event only.
    enum class Kind : std::uint8_t { Event, InputEnded, ScheduleDone };
    Item() = default;
    explicit Item(Kind k) : kind(k) {}
    explicit Item(EngineEvent e) : event(std::move(e)) {}
    Kind kind = Kind::Event;
    EngineEvent event;
};

constexpr std::size_t kItemCapacity = 1024;

// The emitter stops the other two tasks when the session ends. All three run on one strand, so the
// signals are only touched from it. Kept alive by every task and completion handler that refers to it.
struct Control {
    asio::cancellation_signal stop_input;
    asio::cancellation_signal stop_schedule;
};

asio::awaitable<void> read_input(Receiver<AudioChunk> audio, Sender<Item> items, bool echo,
                                 std::shared_ptr<ScriptedEngine::Stats> stats,
                                 std::shared_ptr<Control> /*control*/) {
    // The loop ends when receive() yields nothing more, and only then is InputEnded queued, so
    // echoed chunks reach emit ahead of the marker.
    while (auto chunk = co_await audio.receive()) {
        stats->chunks_received.fetch_add(1);
        // The size has to be read before the echo branch moves the samples out of the chunk.
        stats->samples_received.fetch_add(chunk->size());
        if (echo) {
            Item item(EngineEvent(EngineEvent::Audio(std::move(*chunk))));
            if (!co_await items.send(std::move(item))) {
                co_return;
            }
        }
    }
    // Sent whatever the session's ending is; emit ignores it under AfterEvents, and the session
    // runs on without input.
    Item end(Item::Kind::InputEnded);
    co_await items.send(std::move(end));
}

asio::awaitable<void> play_schedule(std::vector<ScriptedEngine::TimedEvent> events, Sender<Item> items,
                                    std::chrono::steady_clock::time_point opened_at, TimeSource& clock,
                                    std::shared_ptr<Control> /*control*/) {
    for (auto& timed : events) {
        // Waits for an absolute time, so time spent sending one event does not push back the later
        // ones: events at 100 ms and 250 ms stay due 100 and 250 ms after opened_at. They go out
        // in vector order, not sorted by `at`.
        co_await engines::wait_until(clock, opened_at + timed.at);
        Item item(std::move(timed.event));
        if (!co_await items.send(std::move(item))) {
            co_return;
        }
    }
    // Queued behind the last event, so under AfterEvents the final event cannot overtake a
    // scheduled one. Under OnInputEnd emit skips it and keeps waiting for the input.
    Item done(Item::Kind::ScheduleDone);
    co_await items.send(std::move(done));
}

asio::awaitable<void> emit(Receiver<Item> items, Sender<EngineEvent> events,
                           ScriptedEngine::Session::Ending ending, EngineEvent final_event,
                           std::shared_ptr<ScriptedEngine::Stats> stats, std::shared_ptr<Control> control) {
    using Ending = ScriptedEngine::Session::Ending;
    while (auto item = co_await items.receive()) {
        bool finish = false;
        switch (item->kind) {
            case Item::Kind::Event: {
                // Read before the send, which moves the event away.
                const bool last = item->event.is_final();
                // A refused send ends the session just as a final event does, as there is no point
                // in emitting more.
                if (!co_await events.send(std::move(item->event)) || last) {
                    finish = true;
                }
                break;
            }
            case Item::Kind::InputEnded:
                finish = ending == Ending::OnInputEnd;
                break;
            case Item::Kind::ScheduleDone:
                finish = ending == Ending::AfterEvents;
                break;
        }
        // Only a marker brings out final_event. When an Event ended the loop, it was either final
        // itself or could not be delivered, so a script holding its own final event does not
        // produce a second one.
        if (finish && item->kind != Item::Kind::Event) {
            co_await events.send(std::move(final_event));
        }
        if (finish) {
            break;
        }
    }
    // Reached on every normal way out of the loop. A producer may still be waiting for audio or
    // for a distant event time; terminal is the cancellation type that co_spawn coroutines accept
    // by default.
    control->stop_input.emit(asio::cancellation_type::terminal);
    control->stop_schedule.emit(asio::cancellation_type::terminal);
    stats->sessions_ended.fetch_add(1);
}

}  // namespace

void OpenLog::record(std::string name) {
    const std::lock_guard lock(mutex_);
    names_.push_back(std::move(name));
}

// Returns a copy made under the lock, so the caller can inspect it while other threads keep
// recording.
std::vector<std::string> OpenLog::names() const {
    const std::lock_guard lock(mutex_);
    return names_;
}

void OpenLog::clear() {
    const std::lock_guard lock(mutex_);
    names_.clear();
}

ScriptedEngine::Session ScriptedEngine::Session::failing_after(std::vector<TimedEvent> events,
                                                               std::string text) {
    Session s;
    s.events = std::move(events);
    s.ending = Ending::AfterEvents;
    s.final_event = EngineEvent::Error(std::move(text));
    return s;
}

// The session stays default and is not started, because open() returns the error before it looks
// at the session.
ScriptedEngine::Open ScriptedEngine::Open::failing(engines::EngineError error, Duration delay) {
    Open o;
    o.delay = delay;
    o.error = std::move(error);
    return o;
}

ScriptedEngine::Open ScriptedEngine::Open::opening() {
    return Open{};
}

ScriptedEngine::Open ScriptedEngine::Open::opening(Session session, Duration delay) {
    Open o;
    o.delay = delay;
    o.session = std::move(session);
    return o;
}

// With an empty script each open follows the default Open until add() is called: no delay, no
// error, and a session that ends with Closed once the input ends.
ScriptedEngine::ScriptedEngine(std::string name) : ScriptedEngine(std::move(name), {}, Open{}) {}

ScriptedEngine::ScriptedEngine(std::string name, std::vector<Open> script)
    : ScriptedEngine(std::move(name), std::move(script), Open{}) {}

ScriptedEngine::ScriptedEngine(std::string name, std::vector<Open> script, Open then,
                               std::shared_ptr<OpenLog> log)
    : name_(std::move(name)), log_(std::move(log)), script_(std::move(script)), then_(std::move(then)) {}

// With failures = 2, opens 0 and 1 take the two script entries and fail at once; open 2 finds the
// script used up and gets the default Open.
std::shared_ptr<ScriptedEngine> ScriptedEngine::failing_first(std::string name, std::size_t failures,
                                                              const engines::EngineError& error,
                                                              std::shared_ptr<OpenLog> log) {
    return std::make_shared<ScriptedEngine>(
        std::move(name), std::vector<Open>(failures, Open::failing(error)), Open{}, std::move(log));
}

// Also works after the script ran out, since next_ stops at its end. With one entry and three
// opens, next_ is 1; an added entry makes the size 2, so the fourth open takes it instead of
// then_.
void ScriptedEngine::add(Open open) const {
    const std::lock_guard lock(mutex_);
    script_.push_back(std::move(open));
}

std::vector<std::string> ScriptedEngine::languages() const {
    const std::lock_guard lock(mutex_);
    return languages_;
}

// Logs before taking mutex_, so the log's lock and this one are not held together. Language and
// step are taken under one lock, which keeps languages_[i] paired with script_[i] when opens start
// concurrently.
ScriptedEngine::Open ScriptedEngine::next_open(const std::string& language) const {
    stats_->opens_started.fetch_add(1);
    if (log_) {
        log_->record(name_);
    }
    const std::lock_guard lock(mutex_);
    languages_.push_back(language);
    if (next_ < script_.size()) {
        return script_[next_++];
    }
    return then_;
}

asio::awaitable<engines::OpenResult> ScriptedEngine::open(std::string target_language) const {
    const auto ex = co_await asio::this_coro::executor;
    // The step is claimed before the delay, so overlapping opens follow the script in the order
    // they start, not the order they finish.
    Open step = next_open(target_language);
    if (step.delay > Duration::zero()) {
        try {
            co_await engines::wait_for(*clock_.load(), step.delay);
        } catch (...) {
            // A wait that throws, as on cancellation, is counted and rethrown. Its script step
            // stays used up.
            stats_->opens_abandoned.fetch_add(1);
            throw;
        }
    }
    if (step.error) {
        stats_->opens_failed.fetch_add(1);
        co_return std::unexpected(std::move(*step.error));
    }

    auto [audio_tx, audio_rx] = engines::make_queue<AudioChunk>(ex, engines::kSessionAudioCapacity);
    auto [events_tx, events_rx] = engines::make_queue<EngineEvent>(ex, engines::kSessionEventCapacity);
    auto [items_tx, items_rx] = engines::make_queue<Item>(ex, kItemCapacity);
    auto strand = asio::make_strand(ex);
    auto control = std::make_shared<Control>();
    TimeSource& clock = *clock_.load();
    // Taken after the delay, so event times count from the completed open: with a 3 s delay, an
    // event at 100 ms is due about 3.1 s after the call.
    const auto opened_at = clock.now();
    Session& s = step.session;

    // items_tx is copied here and moved into play_schedule below, so open() keeps no usable sender
    // of its own. The handler captures control because the bound slot belongs to a signal inside
    // it; the exception a cancelled task ends with is dropped.
    asio::co_spawn(
        strand, read_input(std::move(audio_rx), items_tx, s.echo_input, stats_, control),
        asio::bind_cancellation_slot(control->stop_input.slot(), [control](const std::exception_ptr&) {}));
    // The clock goes in by reference, so it must outlive the running sessions.
    asio::co_spawn(
        strand, play_schedule(std::move(s.events), std::move(items_tx), opened_at, clock, control),
        asio::bind_cancellation_slot(control->stop_schedule.slot(), [control](const std::exception_ptr&) {}));
    asio::co_spawn(
        strand,
        emit(std::move(items_rx), std::move(events_tx), s.ending, std::move(s.final_event), stats_, control),
        [control](const std::exception_ptr&) {});
    stats_->sessions_opened.fetch_add(1);
    engines::EngineSession session{std::move(audio_tx), std::move(events_rx)};
    co_return session;
}

}  // namespace vesk::test
