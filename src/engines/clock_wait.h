#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "common/time_source.h"

namespace vesk::engines {

namespace asio = boost::asio;

// Completes once `clock` reaches `deadline`; cancellable like a timer wait (it then throws
// operation_aborted). On the steady clock it is a plain timer; on another clock it waits for that clock to
// be moved past the deadline. Call it from a task on a strand.
asio::awaitable<void> wait_until(TimeSource& clock, TimeSource::TimePoint deadline);

inline asio::awaitable<void> wait_for(TimeSource& clock, std::chrono::nanoseconds delay) {
    return wait_until(clock,
                      clock.now() + std::chrono::duration_cast<TimeSource::TimePoint::duration>(delay));
}

}  // namespace vesk::engines
