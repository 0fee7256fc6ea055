/*
 * Runs posted tasks one at a time, in posting order, on the thread that calls run(), until quit().
 */
#include "platform/headless/blocking_loop.h"

namespace vesk::platform {

bool BlockingLoop::post(Task task) {
    {
        const MutexLock lock(mutex_);
        if (quit_) {
            return false;
        }
        tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
    return true;
}

void BlockingLoop::run() {
    for (;;) {
        Task task;
        {
            MutexLock lock(mutex_);
            while (tasks_.empty() && !quit_) {
                ready_.wait(lock);
            }
            if (quit_) {
                tasks_.clear();
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Runs without the lock, so a task may itself call post() or quit().
        task();
    }
}

void BlockingLoop::quit() {
    // Outlives the lock, so destroying the discarded tasks cannot deadlock if that calls back into
    // post().
    std::deque<Task> dropped;
    {
        const MutexLock lock(mutex_);
        quit_ = true;
        dropped.swap(tasks_);
    }
    ready_.notify_all();
}

}  // namespace vesk::platform
