#pragma once

#include <deque>

#include "common/mutex.h"
#include "platform/main_loop.h"

namespace vesk::platform {

// The run loop without a window system: the loop's thread sleeps on a condition variable until a post.
class BlockingLoop : public MainLoop {
  public:
    bool post(Task task) override;
    void run() override;
    void quit() override;

  private:
    Mutex mutex_;
    ConditionVariable ready_;
    std::deque<Task> tasks_ VESK_GUARDED_BY(mutex_);
    bool quit_ VESK_GUARDED_BY(mutex_) = false;
};

}  // namespace vesk::platform
