#pragma once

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

namespace vesk {

class VESK_CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() VESK_ACQUIRE() { mutex_.lock(); }
    void unlock() VESK_RELEASE() { mutex_.unlock(); }
    bool try_lock() VESK_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  private:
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

  private:
    Mutex& mutex_;
    bool held_ = true;
};

// Waits with a MutexLock held. Write the wait as a loop (`while (!ready) cv.wait(lock);`): the analysis
// cannot see that a predicate lambda runs under the lock.
using ConditionVariable = std::condition_variable_any;

}  // namespace vesk
