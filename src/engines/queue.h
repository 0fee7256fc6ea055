#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/mutex.h"

namespace vesk::engines {

namespace asio = boost::asio;

enum class SendResult { Sent, Full, Closed };

// A bounded multi-producer, single-consumer queue between tasks of the runtime and plain threads. Sending
// ends are copyable; when the last copy goes away the receiver still gets every queued item, then the end,
// and reports the end on every later read. When the receiving end goes away the senders see Closed.
//
// Our own rather than Asio's experimental channel: that one discards buffered items on close() and, in
// Boost 1.81, leaves a buffered channel refusing every try_send after a waiting receive is cancelled (as
// `receive() || timer` does). Cancelling a wait here never changes the queue. A receive that has already
// taken its item when the other side of a `||` wins loses that item with the result, though: race
// `ready()` instead and take the item with try_receive().
//
// g++ 12 pitfall: a brace-initialised aggregate temporary inside a co_await expression is destroyed twice
// (`co_await tx.send(Frame{...})`); build such values in a named variable before the co_await.
template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
class QueueCore : public std::enable_shared_from_this<QueueCore<T>> {
  public:
    // Type-erased completions; each posts the original handler to its own executor, so a waiting task
    // never resumes inline on the thread that completed it (which may be a plain thread).
    using ReceiveHandler = std::move_only_function<void(boost::system::error_code, std::optional<T>)>;
    using SendHandler = std::move_only_function<void(boost::system::error_code)>;

    template <class Handler>
    static ReceiveHandler erase_receive(Handler&& handler) {
        auto ex = asio::get_associated_executor(handler);
        return [ex, h = std::forward<Handler>(handler)](boost::system::error_code ec,
                                                        std::optional<T> v) mutable {
            asio::post(
                ex, [h = std::move(h), ec, v = std::move(v)]() mutable { std::move(h)(ec, std::move(v)); });
        };
    }
    template <class Handler>
    static SendHandler erase_send(Handler&& handler) {
        auto ex = asio::get_associated_executor(handler);
        return [ex, h = std::forward<Handler>(handler)](boost::system::error_code ec) mutable {
            asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
        };
    }

    explicit QueueCore(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    bool try_push(T& value, bool& closed) {
        MutexLock lock(mutex_);
        closed = closed_;
        if (closed_ || items_.size() >= capacity_) {
            return false;
        }
        Handoff handoff = push_locked(std::move(value));
        lock.unlock();
        deliver(std::move(handoff));
        return true;
    }

    bool is_closed() const {
        const MutexLock lock(mutex_);
        return closed_;
    }

    // The last sender is gone.
    void end() {
        MutexLock lock(mutex_);
        ended_ = true;
        auto ready = take_ready_locked();
        if (receiver_ && items_.empty()) {
            auto waiter = std::move(receiver_);
            receiver_.reset();
            lock.unlock();
            complete(std::move(waiter->handler), {}, std::nullopt);
        } else {
            lock.unlock();
        }
        if (ready) {
            complete_send(std::move(*ready), {});
        }
        cv_.notify_all();
    }

    // Completes once an item is queued or the queue has ended, taking nothing.
    template <class Handler>
    void start_wait_ready(Handler&& handler) {
        MutexLock lock(mutex_);
        if (!items_.empty() || ended_) {
            lock.unlock();
            complete_send(erase_send(std::forward<Handler>(handler)), {});
            return;
        }
        const std::uint64_t id = ++next_id_;
        cancel_through_slot(handler, id, &QueueCore::cancel_ready);
        ready_.emplace(ReadyWaiter{id, erase_send(std::forward<Handler>(handler))});
    }

    // The receiver is gone: queued items are discarded, waiting senders fail.
    void close() {
        MutexLock lock(mutex_);
        closed_ = true;
        items_.clear();
        auto senders = std::move(senders_);
        senders_.clear();
        lock.unlock();
        for (auto& s : senders) {
            complete_send(std::move(s.handler), asio::error::broken_pipe);
        }
    }

    // Non-blocking: 1 = item, 0 = nothing yet, -1 = end.
    int try_pop(std::optional<T>& out) {
        MutexLock lock(mutex_);
        if (items_.empty()) {
            return ended_ ? -1 : 0;
        }
        std::optional<SendHandler> admitted;
        out.emplace(pop_locked(admitted));
        lock.unlock();
        admit(std::move(admitted));
        return 1;
    }

    std::optional<T> pop_blocking() {
        MutexLock lock(mutex_);
        while (items_.empty() && !ended_) {
            cv_.wait(lock);
        }
        if (items_.empty()) {
            return std::nullopt;
        }
        std::optional<SendHandler> admitted;
        std::optional<T> value(pop_locked(admitted));
        lock.unlock();
        admit(std::move(admitted));
        return value;
    }

    template <class Handler>
    void start_receive(Handler&& handler) {
        MutexLock lock(mutex_);
        if (!items_.empty()) {
            std::optional<SendHandler> admitted;
            T value = pop_locked(admitted);
            lock.unlock();
            admit(std::move(admitted));
            complete(erase_receive(std::forward<Handler>(handler)), {}, std::optional<T>(std::move(value)));
            return;
        }
        if (ended_) {
            lock.unlock();
            complete(erase_receive(std::forward<Handler>(handler)), {}, std::nullopt);
            return;
        }
        const std::uint64_t id = ++next_id_;
        cancel_through_slot(handler, id, &QueueCore::cancel_receive);
        receiver_.emplace(ReceiveWaiter{id, erase_receive(std::forward<Handler>(handler))});
    }

    template <class Handler>
    void start_send(T&& value, Handler&& handler) {
        MutexLock lock(mutex_);
        if (closed_) {
            lock.unlock();
            complete_send(erase_send(std::forward<Handler>(handler)), asio::error::broken_pipe);
            return;
        }
        if (items_.size() < capacity_ && senders_.empty()) {
            Handoff handoff = push_locked(std::move(value));
            lock.unlock();
            deliver(std::move(handoff));
            complete_send(erase_send(std::forward<Handler>(handler)), {});
            return;
        }
        const std::uint64_t id = ++next_id_;
        cancel_through_slot(handler, id, &QueueCore::cancel_send);
        senders_.push_back(SendWaiter{id, std::move(value), erase_send(std::forward<Handler>(handler))});
    }

  private:
    struct ReceiveWaiter {
        std::uint64_t id;
        ReceiveHandler handler;
    };
    struct ReadyWaiter {
        std::uint64_t id;
        SendHandler handler;
    };
    struct SendWaiter {
        std::uint64_t id;
        T value;
        SendHandler handler;
    };
    // What a push leaves to do once the lock is let go: hand the value to the waiting receiver, or tell
    // the one waiting for readiness and a blocked thread.
    struct Handoff {
        std::optional<ReceiveHandler> receiver;
        std::optional<T> value;
        std::optional<SendHandler> ready;
    };

    // Lets the handler's cancellation slot withdraw waiter `id`. A stale handler left in the slot after
    // completion is harmless: the id no longer matches.
    template <class Handler>
    void cancel_through_slot(const Handler& handler, std::uint64_t id,
                             void (QueueCore::*cancel)(std::uint64_t)) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.assign([self = this->shared_from_this(), id, cancel](asio::cancellation_type) {
                ((*self).*cancel)(id);
            });
        }
    }

    static void complete(ReceiveHandler handler, boost::system::error_code ec, std::optional<T> value) {
        handler(ec, std::move(value));
    }
    static void complete_send(SendHandler handler, boost::system::error_code ec) { handler(ec); }

    // Gives the value to a waiting receiver (through the handoff) or queues it.
    Handoff push_locked(T&& value) VESK_REQUIRES(mutex_) {
        Handoff handoff;
        if (receiver_) {
            handoff.receiver.emplace(std::move(receiver_->handler));
            receiver_.reset();
            handoff.value.emplace(std::move(value));
            return handoff;
        }
        items_.push_back(std::move(value));
        handoff.ready = take_ready_locked();
        return handoff;
    }

    void deliver(Handoff&& handoff) VESK_EXCLUDES(mutex_) {
        if (handoff.receiver) {
            complete(std::move(*handoff.receiver), {}, std::move(handoff.value));
            return;
        }
        if (handoff.ready) {
            complete_send(std::move(*handoff.ready), {});
        }
        cv_.notify_one();
    }

    std::optional<SendHandler> take_ready_locked() VESK_REQUIRES(mutex_) {
        if (!ready_) {
            return std::nullopt;
        }
        std::optional<SendHandler> handler(std::move(ready_->handler));
        ready_.reset();
        return handler;
    }

    void cancel_ready(std::uint64_t id) {
        MutexLock lock(mutex_);
        if (!ready_ || ready_->id != id) {
            return;
        }
        auto handler = std::move(ready_->handler);
        ready_.reset();
        lock.unlock();
        complete_send(std::move(handler), asio::error::operation_aborted);
    }

    // Takes the oldest item and lets the first waiting sender in; that sender is told by admit() once
    // the lock is let go.
    T pop_locked(std::optional<SendHandler>& admitted) VESK_REQUIRES(mutex_) {
        T value = std::move(items_.front());
        items_.pop_front();
        if (!senders_.empty()) {
            auto waiter = std::move(senders_.front());
            senders_.pop_front();
            items_.push_back(std::move(waiter.value));
            admitted.emplace(std::move(waiter.handler));
        }
        return value;
    }

    static void admit(std::optional<SendHandler> admitted) {
        if (admitted) {
            complete_send(std::move(*admitted), {});
        }
    }

    void cancel_receive(std::uint64_t id) {
        MutexLock lock(mutex_);
        if (!receiver_ || receiver_->id != id) {
            return;
        }
        auto waiter = std::move(receiver_);
        receiver_.reset();
        lock.unlock();
        complete(std::move(waiter->handler), asio::error::operation_aborted, std::nullopt);
    }

    void cancel_send(std::uint64_t id) {
        MutexLock lock(mutex_);
        for (auto it = senders_.begin(); it != senders_.end(); ++it) {
            if (it->id == id) {
                auto handler = std::move(it->handler);
                senders_.erase(it);
                lock.unlock();
                complete_send(std::move(handler), asio::error::operation_aborted);
                return;
            }
        }
    }

    const std::size_t capacity_;
    mutable Mutex mutex_;
    ConditionVariable cv_;  // blocking receivers wait here
    std::deque<T> items_ VESK_GUARDED_BY(mutex_);
    std::list<SendWaiter> senders_ VESK_GUARDED_BY(mutex_);          // waiting for room, in order
    std::optional<ReceiveWaiter> receiver_ VESK_GUARDED_BY(mutex_);  // the task waiting for an item
    std::optional<ReadyWaiter> ready_ VESK_GUARDED_BY(mutex_);       // the task waiting to be told of one
    std::uint64_t next_id_ VESK_GUARDED_BY(mutex_) = 0;
    bool ended_ VESK_GUARDED_BY(mutex_) = false;   // every sender is gone
    bool closed_ VESK_GUARDED_BY(mutex_) = false;  // the receiver is gone
};

// Shared by every copy of a sending end; its destruction is "the sender dropped".
template <class T>
struct SenderToken {
    explicit SenderToken(std::shared_ptr<QueueCore<T>> c) : core(std::move(c)) {}
    SenderToken(const SenderToken&) = delete;
    SenderToken& operator=(const SenderToken&) = delete;
    ~SenderToken() { core->end(); }
    std::shared_ptr<QueueCore<T>> core;
};

}  // namespace detail

template <class T>
class Sender {
  public:
    Sender() = default;

    // Never waits. `value` is moved from only when the result is Sent.
    SendResult try_send(T&& value) {
        if (!token_) {
            return SendResult::Closed;
        }
        bool closed = false;
        if (token_->core->try_push(value, closed)) {
            return SendResult::Sent;
        }
        return closed ? SendResult::Closed : SendResult::Full;
    }
    SendResult try_send(const T& value) {
        T copy = value;
        return try_send(std::move(copy));
    }

    // Waits for room (senders waiting for room go in order). False when the receiving end is gone.
    // Cancellation of the awaiting task is reported as an exception and leaves the value unsent.
    asio::awaitable<bool> send(T value) {
        if (!token_) {
            co_return false;
        }
        auto token = token_;  // the queue must not end while this send is pending
        // A named initiation: g++ 12 destroys closure temporaries inside co_await expressions twice.
        auto initiation = [core = token->core, &value](auto handler) {
            core->start_send(std::move(value), std::move(handler));
        };
        std::tuple<boost::system::error_code> result =
            co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&,
                                          void(boost::system::error_code)>(
                initiation, asio::as_tuple(asio::use_awaitable));
        const auto ec = std::get<0>(result);
        if (ec == asio::error::operation_aborted) {
            throw boost::system::system_error(ec);
        }
        co_return !ec;
    }

    // True once the receiving end is gone (or this end was reset).
    bool is_closed() const { return !token_ || token_->core->is_closed(); }

    // Drops this copy of the sending end.
    void reset() { token_.reset(); }
    explicit operator bool() const { return token_ != nullptr; }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_queue(std::size_t);
    explicit Sender(std::shared_ptr<detail::SenderToken<T>> token) : token_(std::move(token)) {}

    std::shared_ptr<detail::SenderToken<T>> token_;
};

// The receiving end. Move-only; used by one task (or thread) at a time. Dropping it closes the queue.
template <class T>
class Receiver {
  public:
    Receiver() = default;
    Receiver(Receiver&& other) noexcept
        : core_(std::exchange(other.core_, nullptr)), ended_(std::exchange(other.ended_, false)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            core_ = std::exchange(other.core_, nullptr);
            ended_ = std::exchange(other.ended_, false);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The next item, or nullopt once the queue has ended (and on every read after that). Cancellation of
    // the awaiting task (e.g. losing a `||` race against a timer) is reported as an exception, never as
    // the end, and no item is lost by it.
    asio::awaitable<std::optional<T>> receive() {
        if (ended_ || !core_) {
            co_return std::nullopt;
        }
        // A named initiation: g++ 12 destroys closure temporaries inside co_await expressions twice.
        auto initiation = [core = core_](auto handler) { core->start_receive(std::move(handler)); };
        std::tuple<boost::system::error_code, std::optional<T>> result =
            co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&,
                                          void(boost::system::error_code, std::optional<T>)>(
                initiation, asio::as_tuple(asio::use_awaitable));
        if (std::get<0>(result)) {
            throw boost::system::system_error(std::get<0>(result));
        }
        if (!std::get<1>(result)) {
            ended_ = true;
        }
        co_return std::move(std::get<1>(result));
    }

    // Waits until try_receive() has something to give (an item or the end) without taking it, so that
    // losing a `||` race against another wait loses nothing. Cancellation is reported as an exception.
    asio::awaitable<void> ready() {
        if (ended_ || !core_) {
            co_return;
        }
        auto initiation = [core = core_](auto handler) { core->start_wait_ready(std::move(handler)); };
        std::tuple<boost::system::error_code> result =
            co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&,
                                          void(boost::system::error_code)>(
                initiation, asio::as_tuple(asio::use_awaitable));
        if (std::get<0>(result)) {
            throw boost::system::system_error(std::get<0>(result));
        }
    }

    // Never waits: an item if one is queued, otherwise nullopt (check ended() to tell the end apart).
    std::optional<T> try_receive() {
        if (ended_ || !core_) {
            return std::nullopt;
        }
        std::optional<T> out;
        if (core_->try_pop(out) < 0) {
            ended_ = true;
        }
        return out;
    }

    // For plain threads: waits for the next item or the end. Never call it from a task of the runtime.
    std::optional<T> receive_blocking() {
        if (ended_ || !core_) {
            return std::nullopt;
        }
        auto item = core_->pop_blocking();
        if (!item) {
            ended_ = true;
        }
        return item;
    }

    bool ended() const { return ended_ || !core_; }

    // Drops the receiving end now: senders see Closed, queued items are discarded.
    void close() {
        if (core_) {
            core_->close();
            core_.reset();
        }
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_queue(std::size_t);
    explicit Receiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}

    std::shared_ptr<detail::QueueCore<T>> core_;
    bool ended_ = false;
};

// A queue holding at most `capacity` (at least 1) items. T must be movable.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(std::size_t capacity) {
    auto core = std::make_shared<detail::QueueCore<T>>(capacity);
    return {Sender<T>(std::make_shared<detail::SenderToken<T>>(core)), Receiver<T>(core)};
}

// Same; the queue needs no executor (completions run on each waiting task's own), the argument is kept
// for call sites written against the first version.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(const asio::any_io_executor& /*unused*/, std::size_t capacity) {
    return make_queue<T>(capacity);
}

}  // namespace vesk::engines
