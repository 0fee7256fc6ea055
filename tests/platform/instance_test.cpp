#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/instance_lock.h"
#include "platform/signal_watcher.h"
#include "support/temp_dir.h"

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;

TEST(InstanceLock, OnePerConfigurationFolder) {
    test::TempDir a;
    test::TempDir b;
    EXPECT_FALSE(running_instance(a.path()));
    {
        auto first = InstanceLock::acquire(a.path());
        ASSERT_TRUE(first.has_value()) << first.error();
        EXPECT_EQ(running_instance(a.path()), ::getpid());

        auto second = InstanceLock::acquire(a.path() / ".");  // the same folder, written differently
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error(), "o Falandro já está rodando com esta configuração (processo " +
                                      std::to_string(::getpid()) + ")");

        auto other = InstanceLock::acquire(b.path());
        EXPECT_TRUE(other.has_value()) << "another folder is another instance";
    }
    EXPECT_FALSE(running_instance(a.path())) << "released when the holder goes away";
    EXPECT_TRUE(InstanceLock::acquire(a.path()).has_value());
}

TEST(InstanceLock, ARestartWaitsForThePreviousHolder) {
    test::TempDir dir;
    auto first = std::make_optional(InstanceLock::acquire(dir.path()).value());
    auto waiter = std::async(std::launch::async, [&] { return InstanceLock::acquire(dir.path(), 5s); });
    std::this_thread::sleep_for(200ms);
    first.reset();
    auto second = waiter.get();
    EXPECT_TRUE(second.has_value()) << (second ? "" : second.error());
}

TEST(SignalWatcher, TurnsSignalsIntoRequests) {
    block_control_signals();
    std::mutex mutex;
    std::vector<SignalRequest> seen;
    std::condition_variable cv;
    {
        SignalWatcher watcher([&](SignalRequest r) {
            std::lock_guard lock(mutex);
            seen.push_back(r);
            cv.notify_all();
        });
        for (int signo : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT, translation_test_signal()}) {
            // Counted before the signal goes out: the watcher may answer before this thread looks.
            std::size_t before = 0;
            {
                std::lock_guard lock(mutex);
                before = seen.size();
            }
            ::kill(::getpid(), signo);
            std::unique_lock lock(mutex);
            ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return seen.size() > before; })) << signo;
        }
    }
    EXPECT_EQ(seen, (std::vector{SignalRequest::ToggleTranslation, SignalRequest::ToggleMute,
                                 SignalRequest::Quit, SignalRequest::Quit,
                                 SignalRequest::TranslationTest}));
}

}  // namespace
}  // namespace vesk::platform
