#include "engines/runtime.h"

#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/mutex.h"
#include "platform/thread_name.h"

namespace vesk::engines {

struct Runtime::Impl {
    asio::io_context context;
    Mutex stop_mutex;  // makes stop() idempotent when called from several threads
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work VESK_GUARDED_BY(stop_mutex);
    std::vector<std::thread> threads VESK_GUARDED_BY(stop_mutex);
};

Runtime::Runtime(std::size_t threads, std::function<void()> thread_setup) : impl_(std::make_unique<Impl>()) {
    // Nothing else runs yet; held so that the analysis sees every touch of the guarded fields locked.
    const MutexLock lock(impl_->stop_mutex);
    impl_->work.emplace(impl_->context.get_executor());
    const std::size_t count = threads == 0 ? 1 : threads;
    impl_->threads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        impl_->threads.emplace_back([this, thread_setup] {
            platform::name_this_thread("vesk-rt");
            if (thread_setup) {
                thread_setup();
            }
            for (;;) {
                try {
                    impl_->context.run();
                    return;
                } catch (...) {
                    // A handler threw outside any coroutine; keep the worker alive.
                }
            }
        });
    }
}

Runtime::~Runtime() {
    stop();
}

asio::any_io_executor Runtime::executor() const {
    return impl_->context.get_executor();
}

void Runtime::spawn(asio::awaitable<void> task) {
    asio::co_spawn(asio::make_strand(impl_->context), std::move(task), [](const std::exception_ptr&) {});
}

void Runtime::stop() {
    const MutexLock lock(impl_->stop_mutex);
    impl_->work.reset();
    impl_->context.stop();
    for (auto& t : impl_->threads) {
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();  // stopping from inside the pool: this worker returns once its handler ends
        } else if (t.joinable()) {
            t.join();
        }
    }
    impl_->threads.clear();
}

}  // namespace vesk::engines
