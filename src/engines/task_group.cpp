#include "engines/task_group.h"

#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

namespace vesk::engines {

struct TaskGroup::Task {
    asio::cancellation_signal signal;
    bool done = false;
};

void TaskGroup::spawn(asio::awaitable<void> task) {
    auto entry = std::make_shared<Task>();
    // Finished tasks are forgotten as new ones start, so a long session does not collect them.
    std::erase_if(tasks_, [](const std::shared_ptr<Task>& t) { return t->done; });
    tasks_.push_back(entry);
    // The completion handler keeps the signal alive for as long as the task may look at its slot.
    asio::co_spawn(ex_, std::move(task),
                   asio::bind_cancellation_slot(entry->signal.slot(),
                                                [entry](const std::exception_ptr&) { entry->done = true; }));
}

void TaskGroup::stop() {
    for (auto& task : tasks_) {
        // A finished task's slot may still name its handler, which is gone with the task.
        if (!task->done) {
            task->signal.emit(asio::cancellation_type::terminal);
        }
    }
    tasks_.clear();
}

}  // namespace vesk::engines
