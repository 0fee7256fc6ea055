#include "common/time_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vesk {
namespace {

using namespace std::chrono_literals;

struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool notified = false;
};

TEST(ManualTimeSource, AdvancePastTheDeadlineEndsTheWaitAndAnEarlierOneDoesNot) {
    ManualTimeSource clock;
    const auto deadline = clock.now() + 100ms;
    Waiter w;
    std::atomic<bool> result{true};
    std::thread t([&] {
        std::unique_lock lock(w.mutex);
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
        std::unique_lock lock(w.mutex);
        result = clock.wait_until(lock, w.cv, clock.now() + 1h, [&] { return w.notified; });
    });
    {
        const std::lock_guard lock(w.mutex);
        w.notified = true;
    }
    w.cv.notify_all();
    t.join();
    EXPECT_TRUE(result.load());
}

TEST(ManualTimeSource, PastDeadlineReturnsAtOnce) {
    ManualTimeSource clock;
    Waiter w;
    std::unique_lock lock(w.mutex);
    EXPECT_FALSE(clock.wait_until(lock, w.cv, clock.now()));
    EXPECT_TRUE(lock.owns_lock());
}

TEST(ManualTimeSource, ManyWaitersWithStaggeredDeadlinesAllEnd) {
    ManualTimeSource clock;
    const auto start = clock.now();
    Waiter w;
    std::vector<std::thread> threads;
    std::atomic<int> ended{0};
    for (int i = 1; i <= 8; ++i) {
        threads.emplace_back([&, i] {
            std::unique_lock lock(w.mutex);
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
