#pragma once

#include <functional>
#include <memory>

namespace vesk::platform {

// The thread that owns the user interface. Other threads hand it work; it runs each piece completely, in
// the order posted, one at a time. On a desktop it is the window system's own loop (clicks, menus and
// hotkeys are dispatched there too); without one it is a plain blocking queue.
class MainLoop {
  public:
    using Task = std::move_only_function<void()>;

    virtual ~MainLoop() = default;

    // Any thread. Queues `task` for the loop's thread and wakes it; false (the task is dropped) once the
    // loop has quit.
    virtual bool post(Task task) = 0;
    // The loop's thread: runs until quit(). Tasks posted before run() wait for it.
    virtual void run() = 0;
    // The loop's thread: run() returns once the current task ends; later posts are refused and tasks not
    // yet run are dropped.
    virtual void quit() = 0;
};

using MainLoopPtr = std::shared_ptr<MainLoop>;

}  // namespace vesk::platform
