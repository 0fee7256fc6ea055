#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/mutex.h"

namespace vesk::pipeline {

namespace asio = boost::asio;

// A single-permit wake-up from any thread to one task: several notifications before the task looks count
// as one. A wait races safely against other operations (`wait() || timer`): cancelling it never breaks the
// notifier. A permit handed to a wait that was cancelled at the same moment is lost, but the pending flag is
// not, so a task checks take() before it waits again and misses nothing.
//
// Not Asio's experimental channel: in Boost 1.81 a cancelled receive leaves a buffered channel refusing
// every later try_send.
class Notifier {
  public:
    void notify();
    // True once per notification burst; clears it.
    bool take() { return pending_.exchange(false, std::memory_order_acq_rel); }
    // Forgets every notification so far (the caller is about to look at the state they announce), so the
    // next wait really waits.
    void clear();
    // Completes when a permit is (or already was) available, or when the wait is cancelled. Call it from a
    // task on a strand: the permit is handed over on the waiting task's executor.
    asio::awaitable<void> wait();

  private:
    std::atomic<bool> pending_{false};
    Mutex mutex_;
    bool permit_ VESK_GUARDED_BY(mutex_) = false;
    std::shared_ptr<asio::steady_timer> waiter_ VESK_GUARDED_BY(mutex_);
};

}  // namespace vesk::pipeline
