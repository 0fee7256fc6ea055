// The Windows run loop on its hidden window's message queue: other threads' posts run once each, in each
// thread's order, on the loop's thread; quit ends it; an idle loop sleeps until a post.
#include "platform/win/window_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/event_channel.h"

namespace vesk::platform::win_backend {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<WindowLoop> make_loop() {
    auto loop = WindowLoop::create();
    EXPECT_TRUE(loop) << loop.error();
    return loop ? *loop : nullptr;
}

TEST(WindowLoop, PostsFromOtherThreadsRunOnceInOrderOnTheLoopsThread) {
    auto loop = make_loop();
    ASSERT_TRUE(loop);
    EventChannel<int> channel(loop);
    std::vector<int> seen;
    bool on_loop_thread = true;
    channel.set_handler([&](int v) {
        on_loop_thread = on_loop_thread && GetCurrentThreadId() == loop->thread_id();
        seen.push_back(v);
        if (seen.size() == 4000) {
            loop->quit();
        }
    });
    const auto produce = [proxy = channel.proxy()](int base) {
        for (int i = 0; i < 2000; ++i) {
            proxy.post(base + i);
        }
    };
    std::thread a(produce, 0);
    std::thread b(produce, 100000);
    loop->run();
    a.join();
    b.join();
    EXPECT_TRUE(on_loop_thread);
    ASSERT_EQ(seen.size(), 4000U);
    int last_a = -1;
    int last_b = 99999;
    for (const int v : seen) {
        int& last = v < 100000 ? last_a : last_b;
        EXPECT_EQ(v, last + 1) << "each thread's posts keep their order, none twice";
        last = v;
    }
}

TEST(WindowLoop, QuitEndsTheRunDropsWhatWaitsAndRefusesLaterPosts) {
    auto loop = make_loop();
    ASSERT_TRUE(loop);
    std::vector<int> seen;
    for (const int v : {1, 2, 3}) {
        ASSERT_TRUE(loop->post([&, v] {
            seen.push_back(v);
            if (v == 2) {
                loop->quit();
            }
        }));
    }
    loop->run();
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    EXPECT_FALSE(loop->post([&] { seen.push_back(4); }));

    // The quit message of that loop is not left for the next one on this thread.
    auto next = make_loop();
    ASSERT_TRUE(next);
    std::thread poster([&] {
        std::this_thread::sleep_for(200ms);
        next->post([&] {
            seen.push_back(5);
            next->quit();
        });
    });
    next->run();
    poster.join();
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 5}));
}

TEST(WindowLoop, TasksWaitForRunEvenWhenSomethingPumpsTheQueueBefore) {
    auto loop = make_loop();
    ASSERT_TRUE(loop);
    int runs = 0;
    loop->post([&] { ++runs; });
    // What COM or a dialog would do on this thread before the loop starts.
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageW(&message);
    }
    EXPECT_EQ(runs, 0);
    loop->post([&] {
        ++runs;
        loop->quit();
    });
    loop->run();
    EXPECT_EQ(runs, 2);
}

// Counts the messages the thread takes from its queue.
std::atomic<int> g_taken{0};
LRESULT CALLBACK count_taken(int code, WPARAM wparam, LPARAM lparam) {
    if (code == HC_ACTION && wparam == PM_REMOVE) {
        ++g_taken;
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

TEST(WindowLoop, AnIdleLoopSleepsUntilAPostAndOnePostIsOneMessage) {
    auto loop = make_loop();
    ASSERT_TRUE(loop);
    HHOOK hook = SetWindowsHookExW(WH_GETMESSAGE, count_taken, nullptr, GetCurrentThreadId());
    ASSERT_NE(hook, nullptr);
    g_taken = 0;
    int taken_before_post = -1;
    bool woke = false;
    std::thread poster([&] {
        std::this_thread::sleep_for(500ms);
        taken_before_post = g_taken.load();
        loop->post([&] {
            woke = true;
            loop->quit();
        });
    });
    loop->run();
    poster.join();
    UnhookWindowsHookEx(hook);
    // Half a second idle: a loop that polled would have taken messages all along.
    EXPECT_LE(taken_before_post, 1);
    EXPECT_LE(g_taken.load() - taken_before_post, 2) << "the post's wake, and nothing else to speak of";
    EXPECT_TRUE(woke);
}

TEST(WindowLoop, AHandlerHearsTheWindowsMessagesUntilRemoved) {
    auto loop = make_loop();
    ASSERT_TRUE(loop);
    constexpr UINT kProbe = WM_APP + 40;
    std::vector<WPARAM> heard;
    const auto id = loop->add_handler([&](UINT message, WPARAM wparam, LPARAM, LRESULT& result) {
        if (message != kProbe) {
            return false;
        }
        heard.push_back(wparam);
        result = 7;
        return true;
    });
    EXPECT_EQ(SendMessageW(loop->window(), kProbe, 1, 0), 7);
    loop->remove_handler(id);
    EXPECT_EQ(SendMessageW(loop->window(), kProbe, 2, 0), 0);
    EXPECT_EQ(heard, std::vector<WPARAM>{1});
    // The system's close requests go to the program's own close window: this one stays.
    SendMessageW(loop->window(), WM_CLOSE, 0, 0);
    EXPECT_TRUE(IsWindow(loop->window()));
}

}  // namespace
}  // namespace vesk::platform::win_backend
