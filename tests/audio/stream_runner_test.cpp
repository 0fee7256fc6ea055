/*
 * Tests the thread that opens a device session, waits and reopens it after a loss. The runner
 * calls a scripted session source for each attempt and waits on a watched manual clock, so a test
 * decides how each attempt ends and when time passes. A test queues the coming attempts first,
 * then breaks the running session, then waits until the runner is seen waiting for the expected
 * deadline, and then advances the clock. Advancing before that wait has begun would shift the
 * deadlines. Results are read from the shared stream state and from the source's own records.
 */
#include "audio/stream_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "audio/platform_words.h"
#include "support/poll.h"

namespace vesk::audio {
namespace {

using test::eventually;

using namespace std::chrono_literals;

// Device sessions scripted one by one: each either fails before opening, or opens and then runs until
// the test ends it (with an error) or the stream stops.
class ScriptedSessions final : public SessionSource {
  public:
    // A default step opens and then runs; an attempt that finds no step queued gets the same.
    struct Step {
        std::optional<AudioError> open_error;  // fails before opening
        bool hang = false;                     // never answers (until the stream stops)
    };

    ScriptedSessions(std::shared_ptr<StreamShared> shared, std::shared_ptr<std::atomic<int>> attempts)
        : shared_(std::move(shared)), attempts_(std::move(attempts)) {}

    void add(Step s) {
        std::lock_guard lock(mutex_);
        steps_.push_back(std::move(s));
    }
    // Ends the running session with this error.
    void break_session(AudioError e) {
        // The error stays until an opened session picks it up, so steps for the reopening must be
        // queued before this call.
        std::lock_guard lock(mutex_);
        break_ = std::move(e);
    }
    // Counts failed and hanging attempts too, unlike devices_opened().
    int sessions() const {
        std::lock_guard lock(mutex_);
        return sessions_;
    }
    std::vector<std::string> devices_opened() const {
        std::lock_guard lock(mutex_);
        return opened_on_;
    }
    void set_resolved(std::string id) {
        std::lock_guard lock(mutex_);
        resolved_ = std::move(id);
    }

    // The runner tells the outcomes apart by the callback: an error before opened() is a failed
    // open, an error after it is a lost device, and a plain return means the stream was stopped.
    std::expected<void, AudioError> run_session(const DeviceInfo& device,
                                                const std::function<void()>& opened) override {
        Step step;
        {
            // The lock covers taking the step and no more, so the test can call in while the
            // session runs.
            std::lock_guard lock(mutex_);
            ++sessions_;
            ++*attempts_;
            if (!steps_.empty()) {
                step = steps_.front();
                steps_.pop_front();
            }
        }
        if (step.open_error) {
            return std::unexpected(*step.open_error);
        }
        if (!step.hang) {
            {
                // Recorded before opened() is called, so a test released by that callback already
                // finds the device in the list.
                std::lock_guard lock(mutex_);
                opened_on_.push_back(device.id);
            }
            opened();
        }
        while (!shared_->stop.load()) {
            {
                std::lock_guard lock(mutex_);
                // A hanging step has not opened, so it leaves the error for a session that does.
                if (break_ && !step.hang) {
                    auto e = std::move(*break_);
                    // Moving out of an optional does not empty it; without the reset, the next
                    // session would end at once with a moved-from error.
                    break_.reset();
                    return std::unexpected(std::move(e));
                }
            }
            // Polls in real time, so the stop flag and a break are noticed while the manual clock
            // stands still.
            std::this_thread::sleep_for(1ms);
        }
        return {};
    }
    std::optional<DeviceInfo> re_resolve() override {
        std::lock_guard lock(mutex_);
        // With no id set the device counts as not found, and the runner goes on making attempts
        // all the same: the test of growing waits relies on it.
        if (resolved_.empty()) {
            return std::nullopt;
        }
        return DeviceInfo{.id = resolved_, .name = "Device " + resolved_};
    }

  private:
    std::shared_ptr<StreamShared> shared_;
    std::shared_ptr<std::atomic<int>> attempts_;  // outlives the runner, for tests of failed opens
    mutable std::mutex mutex_;
    std::deque<Step> steps_;
    std::optional<AudioError> break_;
    int sessions_ = 0;
    std::vector<std::string> opened_on_;
    std::string resolved_;
};

// A manual clock that tells the deadline of the wait in progress on it (one waiter at a time), so a test
// knows the runner has begun a wait, and for how long, before it moves the clock.
class WatchedClock final : public TimeSource {
  public:
    TimePoint now() override { return inner_.now(); }
    bool wait_until(MutexLock& lock, ConditionVariable& cv, TimePoint deadline) override {
        // Told before the inner wait blocks, because this thread cannot report anything once it
        // sleeps.
        set_waiting(deadline);
        const bool before = inner_.wait_until(lock, cv, deadline);
        // Cleared so that a test cannot take a finished wait for one in progress.
        set_waiting(std::nullopt);
        return before;
    }
    using TimeSource::wait_until;
    bool follows_steady_clock() const override { return false; }
    std::shared_ptr<void> on_deadline(TimePoint deadline, std::function<void()> fire) override {
        return inner_.on_deadline(deadline, std::move(fire));
    }

    std::optional<TimePoint> waiting_until() const {
        const std::lock_guard lock(mutex_);
        return waiting_until_;
    }
    // Waits (on the wall clock) until a wait until `deadline` is in progress.
    bool waits_until(TimePoint deadline) const {
        // False when the wait does not show up in time, so callers assert on it before they
        // advance.
        return eventually([&] { return waiting_until() == deadline; });
    }
    void advance(std::chrono::milliseconds by) { inner_.advance(by); }

  private:
    void set_waiting(std::optional<TimePoint> deadline) {
        const std::lock_guard lock(mutex_);
        waiting_until_ = deadline;
    }

    ManualTimeSource inner_;
    // Separate from the lock passed to wait_until(), since the runner's thread writes the deadline
    // while the test thread reads it.
    mutable std::mutex mutex_;
    std::optional<TimePoint> waiting_until_;
};

// Declared before the runner in each test and so destroyed after it, which keeps the clock valid
// that the runner holds by plain pointer.
struct Fixture {
    WatchedClock clock;
    std::shared_ptr<CaptureShared> shared = std::make_shared<CaptureShared>();
    std::shared_ptr<std::atomic<int>> attempts = std::make_shared<std::atomic<int>>(0);
    // Built from shared and attempts, so it must stay below them.
    std::unique_ptr<ScriptedSessions> owned = std::make_unique<ScriptedSessions>(shared, attempts);
    // Taken before start() gives the ownership away; it may be used as long as the runner keeps
    // the source.
    ScriptedSessions* sessions = owned.get();

    // Can be called once per fixture, as it moves the session source out. It returns when the
    // first session has opened, failed or timed out.
    std::expected<std::unique_ptr<StreamRunner>, AudioError> start(std::chrono::milliseconds timeout = 8s) {
        return StreamRunner::start(
            shared, std::move(owned), DeviceInfo{.id = "dev1", .name = "Device 1"},
            RunnerSettings{.open_timeout = timeout, .realtime_priority = false, .clock = &clock});
    }
};

TEST(StreamRunner, FirstSessionFailureIsTheOpenErrorAndNothingRetries) {
    Fixture f;
    f.sessions->add({.open_error = AudioError::backend("ocupado"), .hang = false});
    const auto runner = f.start();
    ASSERT_FALSE(runner);
    EXPECT_EQ(runner.error(), AudioError::backend("ocupado"));
    // Well past the first waits for a reopen (200, 400 and 800 ms), so a runner that retried would
    // have made further attempts.
    f.clock.advance(10s);
    // Read through the shared counter, because the source belonged to the runner that failed to
    // start.
    EXPECT_EQ(f.attempts->load(), 1);  // the thread has ended: no second attempt
    EXPECT_TRUE(f.shared->closed.load());
}

TEST(StreamRunner, FirstOpenThatNeverAnswersTimesOut) {
    Fixture f;
    f.sessions->add({.open_error = std::nullopt, .hang = true});
    const auto t0 = f.clock.now();
    // start() blocks this thread on the manual clock, so another thread has to move it, once the
    // wait for the opening has begun.
    std::thread time_passes([&] {
        if (f.clock.waits_until(t0 + 1200ms)) {
            f.clock.advance(1199ms);
            f.clock.advance(1ms);
        }
    });
    const auto runner = f.start(1200ms);
    // Before the assert: leaving the test with a thread still joinable would end the whole
    // program.
    time_passes.join();
    ASSERT_FALSE(runner);
    // The message gives whole seconds, so 1200 ms reads as 1 s.
    EXPECT_EQ(runner.error().display_text(), std::string("erro do backend de áudio: ") +
                                                 platform_words::kAudioService +
                                                 " não respondeu em 1 s ao abrir o dispositivo");
    EXPECT_EQ(f.clock.now(), t0 + 1200ms);
    EXPECT_TRUE(f.shared->stop.load());
    // The abandoned thread sees the stop flag and ends on its own.
    EXPECT_TRUE(eventually([&] { return f.shared->closed.load(); }));
}

TEST(StreamRunner, LostSessionCountsOneFailureAndReopensOnTheReResolvedDevice) {
    Fixture f;
    auto* sessions = f.sessions;
    auto runner = f.start();
    ASSERT_TRUE(runner) << runner.error().display_text();
    EXPECT_EQ(f.shared->device_name(), "Device 1");

    // Taken by the first reopen, at 200 ms. The second, 400 ms later, finds no step queued and
    // opens.
    sessions->add(
        {.open_error = AudioError::not_found(DeviceKind::Capture, "Device"), .hang = false});  // still gone
    sessions->set_resolved("dev2");
    // The clock stands still until the test advances it, so the loss happens at exactly this time.
    const auto t0 = f.clock.now();
    sessions->break_session(AudioError::backend("removido"));
    ASSERT_TRUE(f.clock.waits_until(t0 + 200ms));
    f.clock.advance(200ms);
    ASSERT_TRUE(f.clock.waits_until(t0 + 600ms));  // the first reopen failed
    f.clock.advance(400ms);
    EXPECT_TRUE(eventually([&] { return sessions->devices_opened().size() == 2; }));
    EXPECT_EQ(sessions->devices_opened().back(), "dev2");
    EXPECT_EQ(f.shared->device_failures.load(), 1u);  // the failed reopen attempt does not count
    EXPECT_EQ(f.shared->device_name(), "Device dev2");
    // The error of the last failed attempt stays readable after the reopen succeeds.
    EXPECT_EQ(f.shared->last_error(), "nenhum dispositivo de Capture corresponde a \"Device\"");
    // The first session, the failed reopen and the one that opened.
    EXPECT_EQ(sessions->sessions(), 3);
}

TEST(StreamRunner, ReopenWaitsGrowWhileTheDeviceStaysAway) {
    Fixture f;
    auto* sessions = f.sessions;
    auto runner = f.start();
    ASSERT_TRUE(runner);
    for (int i = 0; i < 3; ++i) {
        sessions->add({.open_error = AudioError::backend("ausente"), .hang = false});
    }
    auto at = f.clock.now();
    sessions->break_session(AudioError::backend("removido"));
    // Waits of 200, 400, 800 and 1600 ms before the 4th attempt, which opens; none ends early.
    for (const auto wait : {200ms, 400ms, 800ms, 1600ms}) {
        at += wait;
        ASSERT_TRUE(f.clock.waits_until(at)) << wait.count();
        // Stops 1 ms short: for the first wait, 199 ms and then 1 ms.
        f.clock.advance(wait - 1ms);
        ASSERT_TRUE(f.clock.waits_until(at)) << wait.count();  // not ended a moment early
        f.clock.advance(1ms);
    }
    EXPECT_TRUE(eventually([&] { return sessions->devices_opened().size() == 2; }));
    // One lost session, three failed attempts and the one that opened.
    EXPECT_EQ(sessions->sessions(), 5);
    EXPECT_EQ(f.shared->device_failures.load(), 1u);
}

TEST(StreamRunner, DropStopsTheThreadAndReadsThenReportClosed) {
    Fixture f;
    auto runner = f.start();
    ASSERT_TRUE(runner);
    // Destroys the runner, which has to end its thread first: closed is checked right after,
    // without polling. The shared state lives on through the fixture, so it can still be read.
    runner->reset();
    EXPECT_TRUE(f.shared->closed.load());
    std::vector<float> dest;
    EXPECT_EQ(f.shared->read(dest, 1s).error(), AudioError::stream_closed());
}

}  // namespace
}  // namespace vesk::audio
