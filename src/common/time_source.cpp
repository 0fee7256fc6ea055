#include "common/time_source.h"

#include <algorithm>

namespace vesk {

namespace {

class SteadyTimeSource final : public TimeSource {
  public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    bool wait_until(MutexLock& lock, ConditionVariable& cv, TimePoint deadline) override {
        cv.wait_until(lock, deadline);
        return std::chrono::steady_clock::now() < deadline;
    }
    bool follows_steady_clock() const override { return true; }
    std::shared_ptr<void> on_deadline(TimePoint, std::function<void()>) override { return nullptr; }
};

// Lets the caller's lock go while `work` runs. The analysis cannot follow a lock handed in by reference, so
// this is done out of its sight; the caller holds it again on return, as the analysis assumes.
template <class Work>
void without(MutexLock& lock, Work work) VESK_NO_THREAD_SAFETY_ANALYSIS {
    lock.unlock();
    work();
    lock.lock();
}

}  // namespace

TimeSource& steady_time() {
    // Never destroyed: threads still running while the process exits may ask it for the time.
    static TimeSource& source = *new SteadyTimeSource();
    return source;
}

TimeSource::TimePoint ManualTimeSource::now() {
    const MutexLock lock(mutex_);
    return now_;
}

bool ManualTimeSource::wait_until(MutexLock& lock, ConditionVariable& cv, TimePoint deadline) {
    std::list<SyncWaiter>::iterator self;
    {
        const MutexLock guard(mutex_);
        if (now_ >= deadline) {
            return false;
        }
        self = sync_.insert(sync_.end(), SyncWaiter{deadline, &lock.mutex(), &cv});
    }
    // `lock` is held from the registration to the wait, and advance() notifies under it: no lost wake-up.
    cv.wait(lock);
    bool before_deadline = false;
    // Let go of the caller's mutex before waiting on ours: advance() notifies under the caller's mutex
    // while the waiter stays pinned.
    without(lock, [&] {
        MutexLock guard(mutex_);
        while (self->pins != 0) {
            unpinned_.wait(guard);
        }
        sync_.erase(self);
        before_deadline = now_ < deadline;
    });
    return before_deadline;
}

std::shared_ptr<void> ManualTimeSource::on_deadline(TimePoint deadline, std::function<void()> fire) {
    auto waiter = std::make_shared<AsyncWaiter>(AsyncWaiter{deadline, std::move(fire)});
    {
        const MutexLock guard(mutex_);
        if (now_ < deadline) {
            async_.push_back(waiter);
            return waiter;
        }
    }
    waiter->fire();
    return waiter;
}

void ManualTimeSource::advance(std::chrono::nanoseconds by) {
    TimePoint to;
    {
        const MutexLock guard(mutex_);
        to = now_ + std::chrono::duration_cast<TimePoint::duration>(by);
    }
    advance_to(to);
}

void ManualTimeSource::advance_to(TimePoint to) {
    std::vector<SyncWaiter*> due;
    std::vector<std::shared_ptr<AsyncWaiter>> fire;
    {
        const MutexLock guard(mutex_);
        now_ = std::max(now_, to);
        const TimePoint now = now_;
        for (auto& w : sync_) {
            if (w.deadline <= now) {
                ++w.pins;
                due.push_back(&w);
            }
        }
        std::erase_if(async_, [&](const std::weak_ptr<AsyncWaiter>& weak) {
            auto w = weak.lock();
            if (!w) {
                return true;
            }
            if (w->deadline <= now) {
                fire.push_back(std::move(w));
                return true;
            }
            return false;
        });
    }
    for (SyncWaiter* w : due) {
        const MutexLock lock(*w->mutex);
        w->cv->notify_all();
    }
    if (!due.empty()) {
        {
            const MutexLock guard(mutex_);
            for (SyncWaiter* w : due) {
                --w->pins;
            }
        }
        unpinned_.notify_all();
    }
    for (auto& w : fire) {
        w->fire();
    }
}

}  // namespace vesk
