#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace vesk::platform {

// The run loop's inbox when there is no window system: any thread posts, the loop's thread waits. Events
// keep their order; posting never blocks for longer than the lock.
template <class Event>
class EventQueue {
  public:
    // False once the loop has ended: the event is dropped.
    bool post(Event event) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                return false;
            }
            events_.push_back(std::move(event));
        }
        ready_.notify_one();
        return true;
    }

    // Waits for the next event; nothing once closed and drained.
    std::optional<Event> wait() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !events_.empty() || closed_; });
        return take_locked();
    }

    // As wait, giving up after `timeout` (for tests).
    std::optional<Event> wait_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, timeout, [&] { return !events_.empty() || closed_; });
        return take_locked();
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

  private:
    std::optional<Event> take_locked() {
        if (events_.empty()) {
            return std::nullopt;
        }
        Event event = std::move(events_.front());
        events_.pop_front();
        return event;
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Event> events_;  // guarded by mutex_
    bool closed_ = false;       // guarded by mutex_
};

// The cheap, copyable handle other threads use to reach the run loop.
template <class Event>
class EventProxy {
  public:
    EventProxy() = default;
    explicit EventProxy(std::shared_ptr<EventQueue<Event>> queue) : queue_(std::move(queue)) {}

    bool post(Event event) const { return queue_ != nullptr && queue_->post(std::move(event)); }

  private:
    std::shared_ptr<EventQueue<Event>> queue_;
};

}  // namespace vesk::platform
