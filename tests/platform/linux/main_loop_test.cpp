/*
 * Runs event channels on two kinds of main loop, one blocking and one on GLib, and expects the
 * same behaviour from both. Other threads post through a proxy, run() hands each event to the
 * channel's handler, and the handler calls quit() so that run() returns and the test can look at
 * what was collected. The last test counts iterations of the default GLib context to show that an
 * idle loop sleeps.
 */
#include "platform/main_loop.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "platform/event_channel.h"
#include "platform/headless/blocking_loop.h"
#include "platform/linux/glib_loop.h"
#include "support/case_name.h"

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;

struct LoopKind {
    const char* name;
    std::function<MainLoopPtr()> make;
};

class MainLoopTest : public ::testing::TestWithParam<LoopKind> {};

TEST_P(MainLoopTest, EventsFromOtherThreadsArriveInOrder) {
    EventChannel<int> channel(GetParam().make());
    std::vector<int> seen;
    channel.set_handler([&](int v) {
        seen.push_back(v);
        // Two producers of 1000 events each: the 2000th ends run(), whichever thread sent it. A
        // lost event would show as a run() that does not return.
        if (seen.size() == 2000) {
            channel.loop().quit();
        }
    });
    const auto produce = [proxy = channel.proxy()](int base) {
        for (int i = 0; i < 1000; ++i) {
            proxy.post(base + i);
        }
    };
    std::thread a(produce, 0);
    std::thread b(produce, 100000);
    channel.loop().run();
    a.join();
    b.join();
    ASSERT_EQ(seen.size(), 2000U);
    // Each starts one below its thread's first value (0 and 100000), so `last + 1` holds from the
    // first event on. How the two threads interleave is left open.
    int last_a = -1;
    int last_b = 99999;
    for (int v : seen) {
        int& last = v < 100000 ? last_a : last_b;
        EXPECT_EQ(v, last + 1) << "each thread's events keep their order";
        last = v;
    }
}

TEST_P(MainLoopTest, NothingRunsAfterQuitAndLaterPostsAreRefused) {
    EventChannel<int> channel(GetParam().make());
    std::vector<int> seen;
    channel.set_handler([&](int v) {
        seen.push_back(v);
        if (v == 2) {
            channel.loop().quit();
        }
    });
    auto proxy = channel.proxy();
    for (int v : {1, 2, 3}) {
        ASSERT_TRUE(proxy.post(v)) << "posted before the loop runs, kept until it does";
    }
    channel.loop().run();
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    EXPECT_FALSE(proxy.post(4));
    EXPECT_FALSE(EventProxy<int>().post(1));
}

TEST_P(MainLoopTest, APostWakesAnIdleLoop) {
    EventChannel<std::chrono::steady_clock::time_point> channel(GetParam().make());
    std::chrono::steady_clock::duration latency{};
    channel.set_handler([&](std::chrono::steady_clock::time_point sent) {
        latency = std::chrono::steady_clock::now() - sent;
        channel.loop().quit();
    });
    // The sleep lets run() go idle first, so the post has to wake it.
    std::thread poster([proxy = channel.proxy()] {
        std::this_thread::sleep_for(300ms);
        proxy.post(std::chrono::steady_clock::now());
    });
    channel.loop().run();
    poster.join();
    EXPECT_GT(latency.count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Loops, MainLoopTest,
                         ::testing::Values(LoopKind{"Blocking",
                                                    [] { return std::make_shared<BlockingLoop>(); }},
                                           LoopKind{"Glib", [] { return std::make_shared<GlibLoop>(); }}),
                         vesk::test::name_field);

// Counts the iterations of the default context: one per wake-up.
struct CountingSource {
    // Must stay the first member: GLib allocates the whole struct but hands out a GSource*, which
    // is cast back.
    GSource base;
    std::atomic<int>* iterations;
};

// GLib calls prepare in each iteration. A timeout of -1 sets no limit on the sleep and FALSE says
// nothing is ready, so counting neither wakes the loop nor needs a dispatch function.
gboolean count_prepare(GSource* source, gint* timeout) {
    *timeout = -1;
    ++*reinterpret_cast<CountingSource*>(source)->iterations;
    return FALSE;
}

TEST(GlibLoop, SleepsUntilAPostWithNoTimerOrPoll) {
    auto loop = std::make_shared<GlibLoop>();
    std::atomic<int> iterations{0};
    // Static because the source keeps a pointer to this table.
    static GSourceFuncs funcs = {count_prepare, nullptr, nullptr, nullptr, nullptr, nullptr};
    GSource* counter = g_source_new(&funcs, sizeof(CountingSource));
    reinterpret_cast<CountingSource*>(counter)->iterations = &iterations;
    g_source_attach(counter, nullptr);

    EventChannel<int> channel(loop);
    int seen = 0;
    channel.set_handler([&](int v) {
        seen = v;
        loop->quit();
    });
    std::thread poster([proxy = channel.proxy()] {
        std::this_thread::sleep_for(500ms);
        proxy.post(7);
    });
    loop->run();
    poster.join();
    g_source_destroy(counter);
    g_source_unref(counter);
    EXPECT_EQ(seen, 7);
    // Idle for half a second: a loop that polled would have gone round many times.
    EXPECT_LE(iterations.load(), 4);
}

}  // namespace
}  // namespace vesk::platform
