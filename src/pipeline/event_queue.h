#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/mutex.h"
#include "pipeline/notifier.h"

namespace vesk::pipeline {

// An unbounded multi-producer, single-consumer queue of events: sending never waits, so the audio path
// never waits for the run loop. The queue ends when every sending end is gone or one of them calls end();
// the receiver still gets every item queued before that, then the end.
template <class T>
class EventReceiver;

namespace detail {

template <class T>
struct EventCore {
    Mutex mutex;
    ConditionVariable cv;
    std::deque<T> items VESK_GUARDED_BY(mutex);
    bool ended VESK_GUARDED_BY(mutex) = false;
    bool receiver_gone VESK_GUARDED_BY(mutex) = false;
    Notifier wake;

    void finish() {
        {
            const MutexLock lock(mutex);
            ended = true;
        }
        cv.notify_all();
        wake.notify();
    }
};

template <class T>
struct EventSenderToken {
    explicit EventSenderToken(std::shared_ptr<EventCore<T>> c) : core(std::move(c)) {}
    EventSenderToken(const EventSenderToken&) = delete;
    EventSenderToken& operator=(const EventSenderToken&) = delete;
    ~EventSenderToken() { core->finish(); }
    std::shared_ptr<EventCore<T>> core;
};

}  // namespace detail

template <class T>
class EventSender {
  public:
    EventSender() = default;

    // False when the queue has ended or nobody receives any more.
    bool send(T value) const {
        if (!token_) {
            return false;
        }
        auto& core = *token_->core;
        {
            const MutexLock lock(core.mutex);
            if (core.ended || core.receiver_gone) {
                return false;
            }
            core.items.push_back(std::move(value));
        }
        core.cv.notify_one();
        core.wake.notify();
        return true;
    }
    // Ends the queue for every sender; later sends are refused.
    void end() const {
        if (token_) {
            token_->core->finish();
        }
    }
    explicit operator bool() const { return token_ != nullptr; }

  private:
    template <class U>
    friend std::pair<EventSender<U>, EventReceiver<U>> make_event_queue();
    explicit EventSender(std::shared_ptr<detail::EventSenderToken<T>> t) : token_(std::move(t)) {}
    std::shared_ptr<detail::EventSenderToken<T>> token_;
};

template <class T>
class EventReceiver {
  public:
    EventReceiver() = default;
    EventReceiver(EventReceiver&&) noexcept = default;
    EventReceiver& operator=(EventReceiver&& other) noexcept {
        if (this != &other) {
            close();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    EventReceiver(const EventReceiver&) = delete;
    EventReceiver& operator=(const EventReceiver&) = delete;
    ~EventReceiver() { close(); }

    // For a task of the runtime: the next item, or nullopt at the end.
    asio::awaitable<std::optional<T>> receive() {
        for (;;) {
            core_->wake.take();
            if (auto item = try_receive(); item || ended()) {
                co_return item;
            }
            co_await core_->wake.wait();
        }
    }

    // For a plain thread: waits at most `timeout` for the next item; nullopt at the end or on time-out
    // (ended() tells them apart).
    std::optional<T> receive_for(std::chrono::milliseconds timeout) {
        if (!core_) {
            return std::nullopt;
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        MutexLock lock(core_->mutex);
        while (core_->items.empty() && !core_->ended) {
            if (core_->cv.wait_until(lock, deadline) == std::cv_status::timeout) {
                break;
            }
        }
        return pop_locked();
    }

    std::optional<T> try_receive() {
        if (!core_) {
            return std::nullopt;
        }
        const MutexLock lock(core_->mutex);
        return pop_locked();
    }

    // True once the queue has ended and every item was taken.
    bool ended() const {
        if (!core_) {
            return true;
        }
        const MutexLock lock(core_->mutex);
        return core_->ended && core_->items.empty();
    }

    void close() {
        if (core_) {
            const MutexLock lock(core_->mutex);
            core_->receiver_gone = true;
            core_->items.clear();
        }
        core_.reset();
    }

  private:
    template <class U>
    friend std::pair<EventSender<U>, EventReceiver<U>> make_event_queue();
    explicit EventReceiver(std::shared_ptr<detail::EventCore<T>> core) : core_(std::move(core)) {}

    std::optional<T> pop_locked() VESK_REQUIRES(core_->mutex) {
        if (core_->items.empty()) {
            return std::nullopt;
        }
        std::optional<T> out(std::move(core_->items.front()));
        core_->items.pop_front();
        return out;
    }

    std::shared_ptr<detail::EventCore<T>> core_;
};

template <class T>
std::pair<EventSender<T>, EventReceiver<T>> make_event_queue() {
    auto core = std::make_shared<detail::EventCore<T>>();
    return {EventSender<T>(std::make_shared<detail::EventSenderToken<T>>(core)), EventReceiver<T>(core)};
}

}  // namespace vesk::pipeline
