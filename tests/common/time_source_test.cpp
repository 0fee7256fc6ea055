#include "common/time_source.h"
#include "support/case_name.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace vesk {
namespace {

using namespace std::chrono_literals;

struct Waiter {
    Mutex mutex;
    ConditionVariable cv;
    bool notified = false;
};

TEST(ManualTimeSource, AdvancePastTheDeadlineEndsTheWaitAndAnEarlierOneDoesNot) {
    ManualTimeSource clock;
    const auto deadline = clock.now() + 100ms;
    Waiter w;
    std::atomic<bool> result{true};
    std::thread t([&] {
        MutexLock lock(w.mutex);
        // A spurious wake-up must not end it: only the deadline or the flag does.
        result = clock.wait_until(lock, w.cv, deadline, [&] { return w.notified; });
    });
    clock.advance(99ms);
    clock.advance(1ms);
    t.join();  // hangs if the deadline did not wake it
    EXPECT_FALSE(result.load());
    EXPECT_EQ(clock.now(), deadline);
}

TEST(ManualTimeSource, NotifyEndsTheWaitBeforeTheDeadline) {
    ManualTimeSource clock;
    Waiter w;
    std::atomic<bool> result{false};
    std::thread t([&] {
        MutexLock lock(w.mutex);
        result = clock.wait_until(lock, w.cv, clock.now() + 1h, [&] { return w.notified; });
    });
    {
        const MutexLock lock(w.mutex);
        w.notified = true;
    }
    w.cv.notify_all();
    t.join();
    EXPECT_TRUE(result.load());
}

// Whether another thread finds `mutex` taken.
bool taken_elsewhere(Mutex& mutex) {
    bool taken = false;
    std::thread([&] {
        taken = !mutex.try_lock();
        if (!taken) {
            mutex.unlock();
        }
    }).join();
    return taken;
}

// Every way a wait ends hands the caller's lock back held, on both clocks: the caller goes on touching the
// state it guards as if it had never let go.
struct EndCase {
    const char* name;
    bool steady;
    std::chrono::milliseconds deadline;  // from the start of the wait
    enum { Nothing, Advance, Notify } then;
    bool result;
};

class EveryWaitEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(EveryWaitEnd, ReturnsWithTheCallersLockHeld) {
    const EndCase& c = GetParam();
    ManualTimeSource manual;
    TimeSource& clock = c.steady ? steady_time() : manual;
    Waiter w;
    bool waiting = false;  // under w.mutex
    bool result = !c.result;
    bool held = false;
    std::thread t([&] {
        MutexLock lock(w.mutex);
        waiting = true;
        result = clock.wait_until(lock, w.cv, clock.now() + c.deadline, [&] { return w.notified; });
        held = taken_elsewhere(w.mutex);
    });
    // Once it is seen waiting under the lock, the wait has begun: nothing below can come too early.
    for (bool seen = false; !seen;) {
        const MutexLock lock(w.mutex);
        seen = waiting;
    }
    if (c.then == EndCase::Advance) {
        manual.advance(c.deadline);
    } else if (c.then == EndCase::Notify) {
        {
            const MutexLock lock(w.mutex);
            w.notified = true;
        }
        w.cv.notify_all();
    }
    t.join();
    EXPECT_EQ(result, c.result);
    EXPECT_TRUE(held);
    EXPECT_FALSE(taken_elsewhere(w.mutex));  // and let go of it once, at the end of its scope
}

INSTANTIATE_TEST_SUITE_P(Ends, EveryWaitEnd,
                         ::testing::Values(EndCase{"SteadyDeadline", true, 5ms, EndCase::Nothing, false},
                                           EndCase{"SteadyNotified", true, 1h, EndCase::Notify, true},
                                           EndCase{"ManualAlreadyPast", false, 0ms, EndCase::Nothing, false},
                                           EndCase{"ManualDeadline", false, 100ms, EndCase::Advance, false},
                                           EndCase{"ManualNotified", false, 1h, EndCase::Notify, true}),
                         vesk::test::name_field);

TEST(ManualTimeSource, ManyWaitersWithStaggeredDeadlinesAllEnd) {
    ManualTimeSource clock;
    const auto start = clock.now();
    Waiter w;
    std::vector<std::thread> threads;
    std::atomic<int> ended{0};
    for (int i = 1; i <= 8; ++i) {
        threads.emplace_back([&, i] {
            MutexLock lock(w.mutex);
            clock.wait_until(lock, w.cv, start + i * 10ms, [] { return false; });
            ++ended;
        });
    }
    for (int i = 0; i < 100; ++i) {
        clock.advance(1ms);
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(ended.load(), 8);
}

TEST(ManualTimeSource, OnDeadlineFiresOnceWhenPassedAndNotAfterTheHandleIsDropped) {
    ManualTimeSource clock;
    int fired = 0;
    auto kept = clock.on_deadline(clock.now() + 20ms, [&] { ++fired; });
    auto dropped = clock.on_deadline(clock.now() + 20ms, [&] { fired += 100; });
    dropped.reset();
    clock.advance(19ms);
    EXPECT_EQ(fired, 0);
    clock.advance(1ms);
    EXPECT_EQ(fired, 1);
    clock.advance(1s);
    EXPECT_EQ(fired, 1);
    auto late = clock.on_deadline(clock.now(), [&] { ++fired; });
    EXPECT_EQ(fired, 2);  // already due: at once
}

TEST(ManualTimeSource, NeverMovesBackwards) {
    ManualTimeSource clock;
    const auto t0 = clock.now();
    clock.advance_to(t0 - 1s);
    EXPECT_EQ(clock.now(), t0);
}

}  // namespace
}  // namespace vesk
