#include "engines/clock_wait.h"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace vesk::engines {

namespace {
constexpr auto kFired = asio::steady_timer::time_point::min();
}  // namespace

asio::awaitable<void> wait_until(TimeSource& clock, TimeSource::TimePoint deadline) {
    const auto ex = co_await asio::this_coro::executor;
    if (clock.follows_steady_clock()) {
        asio::steady_timer timer(ex, deadline);
        co_await timer.async_wait(asio::use_awaitable);
        co_return;
    }
    // A timer that never expires by itself: the clock brings its expiry to the distant past, on the timer's
    // own executor, which also completes a wait that had not started yet when the clock got there.
    auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    const auto registration = clock.on_deadline(deadline, [ex, weak = std::weak_ptr(timer)] {
        asio::post(ex, [weak] {
            if (auto t = weak.lock()) {
                t->expires_at(kFired);
            }
        });
    });
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (timer->expiry() != kFired) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

}  // namespace vesk::engines
