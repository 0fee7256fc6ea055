/*
 * Checks that a runtime's setup callback has run on a worker thread before that worker executes
 * any posted work. Setup and tasks record thread ids in shared sets under one mutex, and the sets
 * are judged after the runtime's scope has closed.
 */
#include "engines/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>

namespace vesk::engines {
namespace {

// The setup runs once on each worker before it takes work, so a worker raised by it carries every task.
TEST(Runtime, SetupRunsOnEveryWorkerBeforeItsFirstTask) {
    std::mutex mutex;
    std::set<std::thread::id> set_up;
    std::set<std::thread::id> ran_before_setup;
    {
        Runtime runtime(3, [&] {
            const std::lock_guard lock(mutex);
            set_up.insert(std::this_thread::get_id());
        });
        std::promise<void> done;
        std::atomic<int> left = 50;
        for (int i = 0; i < 50; ++i) {
            asio::post(runtime.executor(), [&] {
                {
                    const std::lock_guard lock(mutex);
                    if (!set_up.contains(std::this_thread::get_id())) {
                        ran_before_setup.insert(std::this_thread::get_id());
                    }
                }
                // The atomic decrement lets exactly one of the 50 tasks see zero, so the promise
                // is set once; a second set_value would throw.
                if (--left == 0) {
                    done.set_value();
                }
            });
        }
        done.get_future().wait();
    }
    EXPECT_EQ(set_up.size(), 3u);
    EXPECT_FALSE(set_up.contains(std::this_thread::get_id()));
    EXPECT_TRUE(ran_before_setup.empty());
}

}  // namespace
}  // namespace vesk::engines
