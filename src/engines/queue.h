#pragma once

#include <cassert>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace vesk::engines {

namespace asio = boost::asio;

enum class SendResult { Sent, Full, Closed };

// A bounded multi-producer, single-consumer queue between tasks of the runtime (and plain threads on the
// sending side). Sending ends are copyable; when the last copy goes away the receiver still gets every
// queued item, then the end, and reports the end on every later read. When the receiving end goes away the
// senders see Closed. Asio's channel discards buffered items on close(), so the end travels in-band: a
// message carrying asio::error::eof.
//
// g++ 12 pitfall: a brace-initialised aggregate temporary inside a co_await expression is destroyed twice
// (`co_await tx.send(Frame{...})`); build such values in a named variable before the co_await.
template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
using QueueChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

template <class T>
struct QueueCore {
    QueueCore(const asio::any_io_executor& ex, std::size_t capacity) : channel(ex, capacity) {}
    QueueChannel<T> channel;
};

// Shared by every copy of a sending end; its destruction is "the sender dropped".
template <class T>
struct SenderToken {
    explicit SenderToken(std::shared_ptr<QueueCore<T>> c) : core(std::move(c)) {}
    SenderToken(const SenderToken&) = delete;
    SenderToken& operator=(const SenderToken&) = delete;
    ~SenderToken() {
        auto& ch = core->channel;
        if (!ch.try_send(asio::error::eof, T{}) && ch.is_open()) {
            // Full: the end waits behind the queued items. The channel owns the pending operation; the
            // receiver closing the channel completes it.
            ch.async_send(asio::error::eof, T{}, [](boost::system::error_code) {});
        }
    }
    std::shared_ptr<QueueCore<T>> core;
};

inline bool is_end_of_queue(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == asio::experimental::error::channel_closed;
}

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
        auto& ch = token_->core->channel;
        if (ch.try_send(boost::system::error_code{}, std::move(value))) {
            return SendResult::Sent;
        }
        return ch.is_open() ? SendResult::Full : SendResult::Closed;
    }
    SendResult try_send(const T& value) {
        T copy = value;
        return try_send(std::move(copy));
    }

    // Waits for room. False when the receiving end is gone.
    asio::awaitable<bool> send(T value) {
        if (!token_) {
            co_return false;
        }
        auto token = token_;  // the queue must not end while this send is pending
        std::tuple<boost::system::error_code> result = co_await token->core->channel.async_send(
            boost::system::error_code{}, std::move(value), asio::as_tuple(asio::use_awaitable));
        co_return !std::get<0>(result);
    }

    // True once the receiving end is gone (or this end was reset).
    bool is_closed() const { return !token_ || !token_->core->channel.is_open(); }

    // Drops this copy of the sending end.
    void reset() { token_.reset(); }
    explicit operator bool() const { return token_ != nullptr; }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_queue(const asio::any_io_executor&, std::size_t);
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
    // the awaiting task is reported as an exception, never as the end.
    asio::awaitable<std::optional<T>> receive() {
        if (ended_ || !core_) {
            co_return std::nullopt;
        }
        // No structured binding here: g++ 12 mishandles them on co_await results.
        std::tuple<boost::system::error_code, T> result =
            co_await core_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
        const boost::system::error_code ec = std::get<0>(result);
        if (!ec) {
            co_return std::optional<T>(std::move(std::get<1>(result)));
        }
        if (detail::is_end_of_queue(ec)) {
            ended_ = true;
            co_return std::nullopt;
        }
        throw boost::system::system_error(ec);
    }

    // Never waits: an item if one is queued, otherwise nullopt (check ended() to tell the end apart).
    std::optional<T> try_receive() {
        if (ended_ || !core_) {
            return std::nullopt;
        }
        std::optional<T> out;
        core_->channel.try_receive([&](boost::system::error_code ec, T value) {
            if (!ec) {
                out.emplace(std::move(value));
            } else if (detail::is_end_of_queue(ec)) {
                ended_ = true;
            }
        });
        return out;
    }

    // For plain threads: waits for the next item or the end. The runtime must be running on other
    // threads; never call this from a thread of the runtime.
    std::optional<T> receive_blocking() {
        if (ended_ || !core_) {
            return std::nullopt;
        }
        std::promise<std::tuple<boost::system::error_code, T>> promise;
        auto future = promise.get_future();
        core_->channel.async_receive([&promise](boost::system::error_code ec, T value) {
            promise.set_value({ec, std::move(value)});
        });
        auto [ec, value] = future.get();
        if (!ec) {
            return std::optional<T>(std::move(value));
        }
        ended_ = true;
        return std::nullopt;
    }

    bool ended() const { return ended_ || !core_; }

    // Drops the receiving end now: senders see Closed, queued items are discarded.
    void close() {
        if (core_) {
            core_->channel.close();
            core_.reset();
        }
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_queue(const asio::any_io_executor&, std::size_t);
    explicit Receiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}

    std::shared_ptr<detail::QueueCore<T>> core_;
    bool ended_ = false;
};

// A queue holding at most `capacity` (at least 1) items. T must be default-constructible and movable.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(const asio::any_io_executor& ex, std::size_t capacity) {
    assert(capacity > 0);
    auto core = std::make_shared<detail::QueueCore<T>>(ex, capacity == 0 ? 1 : capacity);
    return {Sender<T>(std::make_shared<detail::SenderToken<T>>(core)), Receiver<T>(core)};
}

}  // namespace vesk::engines
