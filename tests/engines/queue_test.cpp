/*
 * Exercises a bounded queue between producers and one receiver, from coroutines on a runtime and
 * from plain threads. Items go in through try_send or the waiting send and come out through
 * receive, try_receive or receive_blocking. The end comes once every sender copy is dropped and
 * the queued items are read, so a test that drains to the end must release its own sender first.
 * Closing the receiver works the other way and makes sends fail.
 */
#include "engines/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engines/runtime.h"

namespace vesk::engines {
namespace {

using namespace std::chrono_literals;

class QueueTest : public ::testing::Test {
  protected:
    // Runs a coroutine body on the runtime and waits for it. The body is kept alive meanwhile.
    template <class Body>
    auto run(Body body) {
        // A lambda coroutine reaches its captures through the lambda object, so body must outlive
        // the coroutine; blocking in get() before this parameter is destroyed ensures that.
        return runtime_.start(body()).get();
    }

    // Queues are locals of the tests and use this runtime's executor; they are destroyed before
    // the fixture, so the runtime outlives them.
    Runtime runtime_{2};
};

TEST_F(QueueTest, ReceiverDrainsQueuedItemsThenSeesEndOnEveryRead) {
    auto [tx, rx] = make_queue<std::string>(runtime_.executor(), 4);
    EXPECT_EQ(tx.try_send(std::string("a")), SendResult::Sent);
    EXPECT_EQ(tx.try_send(std::string("b")), SendResult::Sent);
    EXPECT_EQ(tx.try_send(std::string("c")), SendResult::Sent);
    // This was the only sender. Without the reset, the loop below would wait for a fourth item and
    // run() would not return.
    tx.reset();
    auto body = [&rx]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> got;
        while (auto item = co_await rx.receive()) {
            got.push_back(std::move(*item));
        }
        // The end is not used up by the read that finds it: later reads also come back empty
        // instead of waiting.
        for (int i = 0; i < 3; ++i) {
            auto again = co_await rx.receive();
            EXPECT_FALSE(again.has_value());
        }
        co_return got;
    };
    EXPECT_EQ(run(body), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(rx.ended());
}

// The end marker cannot be queued while the queue is full; it must still arrive after the items.
TEST_F(QueueTest, EndArrivesAfterItemsWhenSenderDropsOnAFullQueue) {
    auto [tx, rx] = make_queue<int>(runtime_.executor(), 3);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(tx.try_send(int{i}), SendResult::Sent);
    }
    EXPECT_EQ(tx.try_send(int{99}), SendResult::Full);
    tx.reset();
    auto body = [&rx]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> got;
        while (auto item = co_await rx.receive()) {
            got.push_back(*item);
        }
        co_return got;
    };
    EXPECT_EQ(run(body), (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(rx.try_receive().has_value());
    EXPECT_TRUE(rx.ended());
}

TEST_F(QueueTest, FullLeavesTheValueWithTheCallerAndClosedFollowsTheReceiver) {
    auto [tx, rx] = make_queue<std::string>(runtime_.executor(), 1);
    std::string first = "first";
    EXPECT_EQ(tx.try_send(std::move(first)), SendResult::Sent);
    std::string second = "second";
    EXPECT_EQ(tx.try_send(std::move(second)), SendResult::Full);
    EXPECT_EQ(second, "second");  // not consumed, the caller may retry
    EXPECT_FALSE(tx.is_closed());
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    // "first" was never read, so the single place is still taken, yet the answer is Closed and not
    // Full. A loop that retries on Full therefore stops once the receiver has closed.
    EXPECT_EQ(tx.try_send(std::move(second)), SendResult::Closed);
}

TEST_F(QueueTest, QueueEndsOnlyWhenTheLastSenderCopyIsGone) {
    auto [tx, rx] = make_queue<int>(runtime_.executor(), 8);
    auto copy = tx;
    tx.reset();
    EXPECT_EQ(copy.try_send(int{7}), SendResult::Sent);
    EXPECT_EQ(rx.try_receive(), std::optional<int>(7));
    EXPECT_FALSE(rx.try_receive().has_value());
    // Empty but not ended: copy can still send, although the sender it was copied from is gone.
    EXPECT_FALSE(rx.ended());
    copy.reset();
    EXPECT_FALSE(rx.try_receive().has_value());
    EXPECT_TRUE(rx.ended());
}

TEST_F(QueueTest, SendWaitsForRoomAndFailsOnceTheReceiverIsGone) {
    auto [tx, rx] = make_queue<int>(runtime_.executor(), 1);
    auto producer = [&tx]() -> asio::awaitable<std::vector<bool>> {
        std::vector<bool> results;
        for (int i = 0; i < 5; ++i) {
            results.push_back(co_await tx.send(int{i}));
        }
        co_return results;
    };
    // Started without waiting, unlike run(): with room for one item the producer suspends until
    // the reads below make room, so waiting for it here would block for ever.
    auto sent = runtime_.start(producer());
    std::vector<int> got;
    for (int i = 0; i < 5; ++i) {
        got.push_back(rx.receive_blocking().value_or(-1));
    }
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(sent.get(), std::vector<bool>(5, true));

    rx.close();
    // tx is still alive, so it is the closed receiver alone that makes send give false instead of
    // waiting.
    auto late = [&tx]() -> asio::awaitable<bool> { co_return co_await tx.send(int{5}); };
    EXPECT_FALSE(run(late));
}

// A receive abandoned because a timer won the race is a cancellation, not the end of the queue.
TEST_F(QueueTest, CancelledReceiveDoesNotEndTheQueue) {
    using namespace asio::experimental::awaitable_operators;
    auto [tx, rx] = make_queue<int>(runtime_.executor(), 4);
    auto body = [&, &rx = rx, &tx = tx]() -> asio::awaitable<std::optional<int>> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        // The || operator resumes with the first to finish and cancels the other. Nothing has been
        // sent yet, so the timer must win, which is index 1 of the variant.
        auto first = co_await (rx.receive() || timer.async_wait(asio::use_awaitable));
        EXPECT_EQ(first.index(), 1u);
        EXPECT_FALSE(rx.ended());
        // Sent after the cancelled wait: the value must go to the next receive and not be lost to
        // the abandoned one.
        EXPECT_EQ(tx.try_send(int{42}), SendResult::Sent);
        co_return co_await rx.receive();
    };
    EXPECT_EQ(run(body), std::optional<int>(42));
}

// A consumer that keeps racing its wait against a timer that fires almost at once (as a task with a
// keep-alive or a wake-up does) still gets every item once, in order, and then the end.
TEST_F(QueueTest, ReadyRacedAgainstATimerLosesNothing) {
    using namespace asio::experimental::awaitable_operators;
    constexpr int kItems = 3000;
    auto [tx, rx] = make_queue<int>(runtime_.executor(), 8);
    auto consumer = [&rx = rx]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> got;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            // Items are taken only here. The wait below hands none over, so losing the race to the
            // timer cannot drop one, and ended() is asked only after a read found nothing.
            if (auto item = rx.try_receive()) {
                got.push_back(*item);
                continue;
            }
            if (rx.ended()) {
                co_return got;
            }
            // The delay cycles from 0 to 49 microseconds with the number received, for example 20
            // after 120 items, so the timer fires at varying points against the sends.
            timer.expires_after(std::chrono::microseconds(got.size() % 50));
            co_await (rx.ready() || timer.async_wait(asio::use_awaitable));
        }
    };
    auto result = runtime_.start(consumer());
    // The sender moves into the thread's function and is destroyed with it, so the end follows the
    // last item without a reset.
    std::thread producer([sender = std::move(tx)]() mutable {
        for (int i = 0; i < kItems; ++i) {
            while (sender.try_send(int{i}) == SendResult::Full) {
                std::this_thread::yield();
            }
            if (i % 7 == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        }
    });
    producer.join();
    std::vector<int> expected(kItems);
    for (int i = 0; i < kItems; ++i) {
        expected[static_cast<std::size_t>(i)] = i;
    }
    EXPECT_EQ(result.get(), expected);
}

// Plain producer threads share one queue; the consumer task sees every item once, each producer's items in
// order, and then the end once every thread has dropped its copy.
TEST_F(QueueTest, SeveralThreadsFeedOneConsumerWithoutLossOrReordering) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    auto [tx, rx] = make_queue<std::pair<int, int>>(runtime_.executor(), 16);

    auto consumer = [&rx = rx]() -> asio::awaitable<std::vector<std::vector<int>>> {
        std::vector<std::vector<int>> by_thread(kThreads);
        while (auto item = co_await rx.receive()) {
            by_thread[static_cast<std::size_t>(item->first)].push_back(item->second);
        }
        co_return by_thread;
    };
    auto result = runtime_.start(consumer());

    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([t, sender = tx]() mutable {
            for (int i = 0; i < kPerThread; ++i) {
                std::pair<int, int> item{t, i};
                for (;;) {
                    // Full leaves item unmoved, so the same pair can be sent again on the next
                    // turn.
                    const auto r = sender.try_send(std::move(item));
                    if (r == SendResult::Sent) {
                        break;
                    }
                    // On any other result the assertion returns from the lambda, which also drops
                    // this thread's sender, so the consumer is not left waiting.
                    ASSERT_EQ(r, SendResult::Full);
                    std::this_thread::yield();
                }
            }
        });
    }
    // The test's own copy has to go too, or result.get() would wait for ever.
    tx.reset();
    for (auto& p : producers) {
        p.join();
    }
    const auto by_thread = result.get();
    for (int t = 0; t < kThreads; ++t) {
        std::vector<int> expected(kPerThread);
        for (int i = 0; i < kPerThread; ++i) {
            expected[static_cast<std::size_t>(i)] = i;
        }
        EXPECT_EQ(by_thread[static_cast<std::size_t>(t)], expected) << "thread " << t;
    }
}

// The same from the other side: a plain thread drains with blocking reads while tasks produce.
TEST_F(QueueTest, BlockingReceiverOnAPlainThreadSeesEverythingThenTheEnd) {
    constexpr int kTasks = 3;
    constexpr int kPerTask = 500;
    auto [tx, rx] = make_queue<int>(runtime_.executor(), 8);
    // The sender is a parameter and not a capture, so it lives in the coroutine frame and goes
    // away with the task. Task t sends t * 500 up to t * 500 + 499, so no two tasks share a value.
    auto producer = [](Sender<int> sender, int base) -> asio::awaitable<void> {
        for (int i = 0; i < kPerTask; ++i) {
            co_await sender.send(int{base + i});
        }
    };
    for (int t = 0; t < kTasks; ++t) {
        runtime_.spawn(producer(tx, t * kPerTask));
    }
    tx.reset();
    std::vector<int> seen(kTasks * kPerTask, 0);
    int count = 0;
    while (auto item = rx.receive_blocking()) {
        ++seen[static_cast<std::size_t>(*item)];
        ++count;
    }
    EXPECT_EQ(count, kTasks * kPerTask);
    // Every slot must be exactly 1: a lost item leaves 0 and a repeated one leaves 2, even when
    // the total still matches.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kTasks * kPerTask);
    EXPECT_FALSE(rx.receive_blocking().has_value());
}

}  // namespace
}  // namespace vesk::engines
