#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <vector>

#include "common/mutex.h"

namespace vesk {

// Where a component takes its time from: "now", and every wait with a deadline. The real run uses
// steady_time(); tests hand a ManualTimeSource that they step, so that nothing has to sleep.
class TimeSource {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~TimeSource() = default;

    virtual TimePoint now() = 0;
    // As condition_variable::wait_until with `lock` held on entry and on return: waits until `cv` is notified
    // or this clock reaches `deadline`. May wake spuriously. False once the deadline has passed.
    virtual bool wait_until(MutexLock& lock, ConditionVariable& cv, TimePoint deadline) = 0;
    // True when the clock is the steady clock itself, so that an event loop may use its own timers.
    virtual bool follows_steady_clock() const = 0;
    // For event-loop timers on a clock that does not follow the steady clock: calls `fire` once, from the
    // thread that moves the clock past `deadline` (at once when it is already past). Dropping the returned
    // handle cancels the call. Nothing on the steady clock.
    virtual std::shared_ptr<void> on_deadline(TimePoint deadline, std::function<void()> fire) = 0;

    // Waits until `ready()` holds (true) or the deadline passes (false, unless `ready()` holds then). The
    // analysis does not see `lock` held inside `ready`: for guarded state, write the loop at the call.
    template <class Ready>
    bool wait_until(MutexLock& lock, ConditionVariable& cv, TimePoint deadline, Ready ready) {
        while (!ready()) {
            if (!wait_until(lock, cv, deadline)) {
                return ready();
            }
        }
        return true;
    }
};

// The process's steady clock.
TimeSource& steady_time();

// A clock that moves only when told to. advance() wakes every wait whose deadline it passes, then returns;
// a wait also ends when its condition variable is notified, as on the real clock.
class ManualTimeSource final : public TimeSource {
  public:
    explicit ManualTimeSource(TimePoint start = std::chrono::steady_clock::now()) : now_(start) {}
    ManualTimeSource(const ManualTimeSource&) = delete;
    ManualTimeSource& operator=(const ManualTimeSource&) = delete;

    TimePoint now() override;
    bool wait_until(MutexLock& lock, ConditionVariable& cv, TimePoint deadline) override;
    using TimeSource::wait_until;
    bool follows_steady_clock() const override { return false; }
    std::shared_ptr<void> on_deadline(TimePoint deadline, std::function<void()> fire) override;

    void advance(std::chrono::nanoseconds by);
    // Never moves backwards: an earlier point is ignored.
    void advance_to(TimePoint to);

  private:
    struct SyncWaiter {
        TimePoint deadline;
        Mutex* mutex;  // the waiter's own, notified under it
        ConditionVariable* cv;
        unsigned pins = 0;  // advance() is notifying it: it must stay registered until then
    };
    struct AsyncWaiter {
        TimePoint deadline;
        std::function<void()> fire;
    };

    Mutex mutex_;
    ConditionVariable unpinned_;
    TimePoint now_ VESK_GUARDED_BY(mutex_);
    std::list<SyncWaiter> sync_ VESK_GUARDED_BY(mutex_);
    std::vector<std::weak_ptr<AsyncWaiter>> async_ VESK_GUARDED_BY(mutex_);
};

}  // namespace vesk
