/*
 * Wakes one waiting task from any thread with a timer that never expires: notify() cancels the
 * stored timer or, when no task waits, leaves a permit for the next wait(), both under one lock so
 * a notification cannot fall between.
 */
#include "pipeline/notifier.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vesk::pipeline {

void Notifier::notify() {
    pending_.store(true, std::memory_order_release);
    std::shared_ptr<asio::steady_timer> waiter;
    {
        const MutexLock lock(mutex_);
        if (!waiter_) {
            permit_ = true;
            return;
        }
        waiter = std::move(waiter_);
    }
    // The timer is touched only on its own executor, where its wait was started.
    auto executor = waiter->get_executor();
    asio::post(executor, [waiter = std::move(waiter)] { waiter->cancel(); });
}

void Notifier::clear() {
    pending_.store(false, std::memory_order_release);
    const MutexLock lock(mutex_);
    permit_ = false;
}

asio::awaitable<void> Notifier::wait() {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      asio::steady_timer::time_point::max());
    {
        const MutexLock lock(mutex_);
        if (permit_) {
            permit_ = false;
            co_return;
        }
        // If notify() takes the timer before async_wait starts, its posted cancel still runs after
        // the wait has begun, since the strand is busy with this task until it suspends.
        waiter_ = timer;
    }
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    const MutexLock lock(mutex_);
    if (waiter_ == timer) {
        waiter_.reset();  // cancelled from outside: nobody handed this wait the permit
    }
}

}  // namespace vesk::pipeline
