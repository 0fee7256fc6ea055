#pragma once

#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engines/queue.h"

namespace vesk::engines {

// A session's helper tasks (forwarders, clocks, a pending reconnection), stopped together when the session
// ends so none outlives it. Use it on the session's strand only (the tasks run there too), so starting,
// cancelling and the tasks' own steps never overlap.
class TaskGroup {
  public:
    explicit TaskGroup(asio::any_io_executor ex) : ex_(std::move(ex)) {}
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup() { stop(); }

    void spawn(asio::awaitable<void> task);
    // Cancels every task still running; each ends at its next wait.
    void stop();

  private:
    struct Task;
    asio::any_io_executor ex_;
    std::vector<std::shared_ptr<Task>> tasks_;
};

}  // namespace vesk::engines
