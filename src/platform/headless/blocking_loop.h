#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/main_loop.h"

namespace vesk::platform {

// The run loop without a window system: the loop's thread sleeps on a condition variable until a post.
class BlockingLoop : public MainLoop {
  public:
    bool post(Task task) override;
    void run() override;
    void quit() override;

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Task> tasks_;  // guarded by mutex_
    bool quit_ = false;       // guarded by mutex_
};

}  // namespace vesk::platform
