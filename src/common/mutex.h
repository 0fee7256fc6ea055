#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// Clang's thread-safety analysis (-Wthread-safety, in the clang build scripts/test makes) proves that every
// field marked VESK_GUARDED_BY is touched only with its mutex held. libstdc++'s mutex carries no
// annotations, so shared state uses the Mutex and MutexLock below; other compilers see plain types.
#if defined(__clang__)
#define VESK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VESK_THREAD_ANNOTATION(x)
#endif

#define VESK_CAPABILITY(x) VESK_THREAD_ANNOTATION(capability(x))
#define VESK_SCOPED_CAPABILITY VESK_THREAD_ANNOTATION(scoped_lockable)
#define VESK_GUARDED_BY(x) VESK_THREAD_ANNOTATION(guarded_by(x))
#define VESK_REQUIRES(...) VESK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VESK_ACQUIRE(...) VESK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VESK_RELEASE(...) VESK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VESK_TRY_ACQUIRE(...) VESK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VESK_EXCLUDES(...) VESK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VESK_NO_THREAD_SAFETY_ANALYSIS VESK_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vesk {

class ConditionVariable;

class VESK_CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() VESK_ACQUIRE() { mutex_.lock(); }
    void unlock() VESK_RELEASE() { mutex_.unlock(); }
    bool try_lock() VESK_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  private:
    friend class ConditionVariable;
    std::mutex mutex_;
};

// Holds a Mutex for its scope; may let it go and take it again in between (work that must run unlocked,
// such as completing a waiter). Also a BasicLockable, so a ConditionVariable can wait on it.
class VESK_SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) VESK_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() VESK_RELEASE() {
        if (held_) {
            mutex_.unlock();
        }
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() VESK_ACQUIRE() {
        mutex_.lock();
        held_ = true;
    }
    void unlock() VESK_RELEASE() {
        held_ = false;
        mutex_.unlock();
    }

    // The mutex it holds, for whoever must take it again later (a waiter list).
    Mutex& mutex() const { return mutex_; }

  private:
    Mutex& mutex_;
    bool held_ = true;
};

// Waits with a MutexLock held. Write the wait as a loop (`while (!ready) cv.wait(lock);`): the analysis
// cannot see that a predicate lambda runs under the lock. A plain std::condition_variable underneath, not
// condition_variable_any: audio threads notify, and the latter's notify takes a mutex of its own that a
// waking waiter may hold.
class ConditionVariable {
  public:
    ConditionVariable() = default;
    ConditionVariable(const ConditionVariable&) = delete;
    ConditionVariable& operator=(const ConditionVariable&) = delete;

    void notify_one() noexcept { cv_.notify_one(); }
    void notify_all() noexcept { cv_.notify_all(); }

    // `lock` is held on entry and on return, as the analysis assumes.
    void wait(MutexLock& lock) {
        Adopted adopted(lock);
        cv_.wait(adopted.native);
    }
    template <class Clock, class Duration>
    std::cv_status wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
        Adopted adopted(lock);
        return cv_.wait_until(adopted.native, deadline);
    }

  private:
    // Lends the held mutex to the standard wait and takes it back without unlocking: the MutexLock still
    // owns it afterwards, also when the wait throws (it relocks first).
    struct Adopted {
        explicit Adopted(MutexLock& lock) : native(lock.mutex().mutex_, std::adopt_lock) {}
        ~Adopted() { native.release(); }
        Adopted(const Adopted&) = delete;
        Adopted& operator=(const Adopted&) = delete;
        std::unique_lock<std::mutex> native;
    };

    std::condition_variable cv_;
};

}  // namespace vesk
