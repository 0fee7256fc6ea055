#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/instance_control.h"
#include "platform/instance_lock.h"
#include "platform/posix/control_signals.h"
#include "platform/posix/instance_lock_file.h"
#include "support/case_name.h"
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
    EXPECT_FALSE(std::filesystem::exists(instance_lock_path(a.path()))) << "no lock file stays behind";
    EXPECT_TRUE(InstanceLock::acquire(a.path()).has_value());
}

TEST(InstanceLock, ARestartWaitsForThePreviousHolder) {
    test::TempDir dir;
    auto first = std::make_optional(InstanceLock::acquire(dir.path()).value());
    auto waiter = std::async(std::launch::async, [&] { return InstanceLock::acquire(dir.path(), 5s); });
    std::this_thread::sleep_for(200ms);
    first.reset();
    auto second = waiter.get();
    ASSERT_TRUE(second.has_value()) << second.error();
    // The waiter held the file its predecessor removed: it took the one at the path, so it is the one a
    // third instance finds, and that one is refused.
    EXPECT_EQ(running_instance(dir.path()), ::getpid());
    EXPECT_FALSE(InstanceLock::acquire(dir.path()).has_value());
}

struct LockedPidText {
    const char* name;
    const char* text;
};

class LockedPidTest : public ::testing::TestWithParam<LockedPidText> {};

// A lock file naming a pid that is not one (0, negative, too large for a pid): `falandro toggle` would
// signal a process group or every process with it.
TEST_P(LockedPidTest, NeverNamesAProcessGroup) {
    test::TempDir dir;
    const auto path = instance_lock_path(dir.path());
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string text = GetParam().text;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);  // held, as by a running instance
    const auto pid = running_instance(dir.path());
    ::close(fd);
    ::unlink(path.c_str());
    EXPECT_FALSE(pid.has_value()) << text << " gave " << pid.value_or(0);
}

INSTANTIATE_TEST_SUITE_P(Texts, LockedPidTest,
                         ::testing::Values(LockedPidText{"Zero", "0\n"}, LockedPidText{"MinusOne", "-1\n"},
                                           LockedPidText{"Negative", "-4242\n"},
                                           LockedPidText{"UnsignedMaximum", "4294967295\n"},
                                           LockedPidText{"PastTheSignedMaximum", "2147483648\n"},
                                           LockedPidText{"TwentyThreeDigits", "99999999999999999999999\n"},
                                           LockedPidText{"Letters", "abc\n"}, LockedPidText{"Empty", ""}),
                         vesk::test::name_field);

TEST(InstanceLock, LockFolderIsTheUsersOwn) {
    test::TempDir dir;
    const auto folder = instance_lock_path(dir.path()).parent_path();
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_mode & 022, 0u) << folder << " can be written by others";
}

class InstanceControlTest : public ::testing::Test {
  protected:
    std::function<void(InstanceRequest)> recorder() {
        return [this](InstanceRequest r) {
            std::lock_guard lock(mutex);
            seen.push_back(r);
            cv.notify_all();
        };
    }
    std::size_t seen_count() {
        std::lock_guard lock(mutex);
        return seen.size();
    }
    bool wait_for_more_than(std::size_t count) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 5s, [&] { return seen.size() > count; });
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<InstanceRequest> seen;
};

TEST_F(InstanceControlTest, TurnsSignalsIntoRequests) {
    prepare_instance_control_before_threads();
    {
        InstanceControl watcher(test::TempDir().path(), recorder());
        for (int signo :
             {SIGUSR1, SIGUSR2, SIGTERM, SIGINT, translation_test_signal(), show_window_signal()}) {
            // Counted before the signal goes out: the watcher may answer before this thread looks.
            const std::size_t before = seen_count();
            ::kill(::getpid(), signo);
            ASSERT_TRUE(wait_for_more_than(before)) << signo;
        }
    }
    EXPECT_EQ(seen, (std::vector{InstanceRequest::ToggleTranslation, InstanceRequest::ToggleMute,
                                 InstanceRequest::Quit, InstanceRequest::Quit,
                                 InstanceRequest::TranslationTest, InstanceRequest::ShowWindow}));
}

// A library may start a thread before the program blocks the signals (WebKit's JavaScript engine does as
// it loads). A signal the kernel hands to that thread must reach the watcher, not end the program.
TEST_F(InstanceControlTest, ASignalLandingOnAThreadThatTakesItStillReachesTheWatcher) {
    std::promise<void> unblocked;
    std::atomic<bool> done{false};
    std::thread early([&] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        sigaddset(&set, SIGUSR2);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        unblocked.set_value();
        while (!done) {
            std::this_thread::sleep_for(1ms);
        }
    });
    unblocked.get_future().wait();
    prepare_instance_control_before_threads();

    // Before any watcher runs: kept for the first one.
    pthread_kill(early.native_handle(), SIGUSR2);
    {
        InstanceControl watcher(test::TempDir().path(), recorder());
        EXPECT_TRUE(wait_for_more_than(0));
        pthread_kill(early.native_handle(), SIGUSR1);
        EXPECT_TRUE(wait_for_more_than(1));
    }
    done = true;
    early.join();
    EXPECT_EQ(seen, (std::vector{InstanceRequest::ToggleMute, InstanceRequest::ToggleTranslation}));
}

}  // namespace
}  // namespace vesk::platform
