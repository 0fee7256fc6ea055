#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

namespace vesk::engines {

namespace asio = boost::asio;

// The asynchronous runtime: a small pool of worker threads ("vesk-rt") running the engine sessions, the
// session drivers and their timers as coroutines. It owns its threads: the destructor stops the pool and
// joins them, so nothing runs after it returns. Queues and timers made on its executor must not outlive it.
class Runtime {
  public:
    // `thread_setup` runs first on each worker thread (the run raises their priority with it).
    explicit Runtime(std::size_t threads = 2, std::function<void()> thread_setup = {});
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor() const;

    // Each task runs on a strand of its own: the branches of its `a || b` waits and the completions
    // they race with would otherwise run on two workers at once, and Asio's cancellation slots are not
    // safe against that (a cancellation can reach a handler that the other worker is destroying).

    // Starts a task that nobody awaits. An exception ends that task only.
    void spawn(asio::awaitable<void> task);

    // Starts a task and hands its result (or exception) to a plain thread. Never call get() on the
    // future from a thread of this runtime.
    template <class T>
    std::future<T> start(asio::awaitable<T> task) {
        return asio::co_spawn(asio::make_strand(executor()), std::move(task), asio::use_future);
    }

    // Stops the pool: pending tasks are abandoned, the threads joined. Called by the destructor.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::engines
