/*
 * Checks that a guarded value is reached through an access object whose lifetime is the lock's. A
 * counting mutex shows on one thread when the lock is taken and released; real threads then show
 * that it excludes others and that no update is lost.
 */
#include "common/guarded.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

// Counts what the guard does with its mutex.
struct WatchedMutex {
    // Static, because the mutex inside the guard is out of the test's reach. The counts outlast a
    // test and aren't atomic, so reset them first and use one thread.
    static inline int held = 0;
    static inline int locks = 0;
    void lock() {
        ++held;
        ++locks;
    }
    void unlock() { --held; }
};

TEST(Guarded, TheValueIsReachedOnlyUnderItsLockWhichEndsWithTheAccess) {
    WatchedMutex::held = 0;
    WatchedMutex::locks = 0;
    Guarded<int, WatchedMutex> guarded(5);
    {
        auto access = guarded.lock();
        EXPECT_EQ(WatchedMutex::held, 1);
        auto moved = std::move(access);  // the lock moves with it: not taken again, not let go
        EXPECT_EQ(WatchedMutex::held, 1);
        *moved = 6;
    }
    EXPECT_EQ(WatchedMutex::held, 0);
    const int seen = guarded.with([](int& v) {
        EXPECT_EQ(WatchedMutex::held, 1);
        return v;
    });
    EXPECT_EQ(seen, 6);
    EXPECT_EQ(WatchedMutex::held, 0);
    const auto& read_only = guarded;
    EXPECT_EQ(*read_only.lock(), 6);
    EXPECT_EQ(WatchedMutex::held, 0);
    // One each for lock, with and the const lock; the move added none.
    EXPECT_EQ(WatchedMutex::locks, 3);
}

TEST(Guarded, TryLockGivesNothingWhileAnotherThreadHoldsTheLock) {
    Guarded<int> guarded(1);
    {
        const auto held = guarded.lock();
        // Tried from a second thread, because a thread must not try a std::mutex it already holds.
        std::thread other([&] { EXPECT_FALSE(guarded.try_lock().has_value()); });
        other.join();
    }
    auto got = guarded.try_lock();
    ASSERT_TRUE(got.has_value());
    **got = 2;
    got.reset();  // lets go of the lock
    std::thread other([&] { EXPECT_TRUE(guarded.try_lock().has_value()); });
    other.join();
    EXPECT_EQ(*guarded.lock(), 2);
}

TEST(Guarded, ThreadsUpdatingThroughTheLockLoseNothing) {
    Guarded<std::vector<std::string>> log;
    constexpr int kEach = 2'000;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&log, t] {
            for (int i = 0; i < kEach; ++i) {
                // The temporary access lives until the end of the statement, so the lock covers
                // the whole push_back.
                log.lock()->push_back(std::to_string(t));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(log.lock()->size(), 4u * kEach);
}

}  // namespace
}  // namespace vesk
