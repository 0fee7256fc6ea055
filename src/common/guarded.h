#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace vesk {

// A value shared between threads that is reachable only through the lock it hands out: there is no way to
// read or write it without holding its mutex, and the access ends when the lock does. Replaces a public
// mutex beside fields commented "guarded by", which nothing checks.
//
//     Guarded<Metrics> metrics;
//     metrics.lock()->frames_sent += 1;               // one statement under the lock
//     { auto m = metrics.lock(); m->a = 1; m->b = 2; }  // several
//     const auto sent = metrics.with([](const Metrics& m) { return m.frames_sent; });
template <class T, class Mutex = std::mutex>
class Guarded {
  public:
    // The value with its mutex held; movable, not copyable. Never keep a pointer or reference to the
    // value beyond the Access it came from.
    template <class Value>
    class Access {
      public:
        Access(Access&& other) noexcept
            : lock_(std::move(other.lock_)), value_(std::exchange(other.value_, nullptr)) {}
        Access& operator=(Access&&) = delete;

        Value& operator*() const { return *value_; }
        Value* operator->() const { return value_; }

      private:
        friend class Guarded;
        Access(Value& value, Mutex& mutex) : lock_(mutex), value_(&value) {}
        Access(Value& value, std::unique_lock<Mutex> held) : lock_(std::move(held)), value_(&value) {}

        std::unique_lock<Mutex> lock_;
        Value* value_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    [[nodiscard]] Access<T> lock() { return Access<T>(value_, mutex_); }
    [[nodiscard]] Access<const T> lock() const { return Access<const T>(value_, mutex_); }
    // Never waits: nothing while another thread holds the lock (for a real-time thread that must not block).
    [[nodiscard]] std::optional<Access<T>> try_lock() {
        std::unique_lock<Mutex> held(mutex_, std::try_to_lock);
        if (!held.owns_lock()) {
            return std::nullopt;
        }
        return Access<T>(value_, std::move(held));
    }

    // Calls f with the value under the lock and returns what f returns.
    template <class F>
    decltype(auto) with(F&& f) {
        const Access<T> access = lock();
        return std::forward<F>(f)(*access);
    }
    template <class F>
    decltype(auto) with(F&& f) const {
        const Access<const T> access = lock();
        return std::forward<F>(f)(*access);
    }

  private:
    mutable Mutex mutex_;
    T value_{};
};

}  // namespace vesk
