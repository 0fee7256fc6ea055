/*
 * Checks that a configuration folder has one holder at a time, that the pid read back for it can
 * be used as the target of a signal, and that control signals reach a callback as requests. The
 * lock cases run inside one process, with a thread or a hand-written lock file standing in for
 * another instance. The signal case sends real signals to the test process itself, so their
 * blocking has to come first.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "platform/instance_lock.h"
#include "platform/signal_watcher.h"
#include "support/case_name.h"
#include "support/temp_dir.h"

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;

// Both attempts on the folder come from this process, so the lock must refuse its own process too,
// and the pid it reports is the test's own.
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
    // The result is a temporary, so this lock is gone again at the end of the statement.
    EXPECT_TRUE(InstanceLock::acquire(a.path()).has_value());
}

TEST(InstanceLock, ARestartWaitsForThePreviousHolder) {
    test::TempDir dir;
    // Held in an optional so that reset() can release it at a chosen moment while the other thread
    // waits.
    auto first = std::make_optional(InstanceLock::acquire(dir.path()).value());
    auto waiter = std::async(std::launch::async, [&] { return InstanceLock::acquire(dir.path(), 5s); });
    // Gives the other thread time to find the lock taken. Should it start later than this, it gets
    // the lock at once and the test still passes, just without having waited.
    std::this_thread::sleep_for(200ms);
    first.reset();
    auto second = waiter.get();
    EXPECT_TRUE(second.has_value()) << (second ? "" : second.error());
}

// The text is written to the lock file byte for byte; the name becomes the test's suffix.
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
    // Asked while the descriptor still holds the lock, since closing it lets go. The result is
    // checked after the cleanup, so the file is removed even when the check fails.
    const auto pid = running_instance(dir.path());
    ::close(fd);
    ::unlink(path.c_str());
    EXPECT_FALSE(pid.has_value()) << text << " gave " << pid.value_or(0);
}

// 4294967295 cut down to 32 bits would be -1, which kill() takes as every process it may signal;
// 2147483648 is one past the largest signed 32-bit value, and 23 digits overflow 64 bits as well.
// The empty text writes 0 bytes, which the length check accepts.
INSTANTIATE_TEST_SUITE_P(Texts, LockedPidTest,
                         ::testing::Values(LockedPidText{"Zero", "0\n"}, LockedPidText{"MinusOne", "-1\n"},
                                           LockedPidText{"Negative", "-4242\n"},
                                           LockedPidText{"UnsignedMaximum", "4294967295\n"},
                                           LockedPidText{"PastTheSignedMaximum", "2147483648\n"},
                                           LockedPidText{"TwentyThreeDigits", "99999999999999999999999\n"},
                                           LockedPidText{"Letters", "abc\n"}, LockedPidText{"Empty", ""}),
                         vesk::test::name_field);

// No lock is taken here: the folder must exist once its path has been asked for. lstat does not
// follow links, so a symbolic link in its place fails the directory check. The mask 022 covers
// writing by group and others.
TEST(InstanceLock, LockFolderIsTheUsersOwn) {
    test::TempDir dir;
    const auto folder = instance_lock_path(dir.path()).parent_path();
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_mode & 022, 0u) << folder << " can be written by others";
}

TEST(SignalWatcher, TurnsSignalsIntoRequests) {
    // Must come before the first kill(): the default action of SIGUSR1, SIGUSR2, SIGTERM and
    // SIGINT ends the process. It also precedes the watcher because new threads inherit the signal
    // mask of their creator.
    block_control_signals();
    // Declared outside the watcher's block so that they outlive the callback that uses them.
    std::mutex mutex;
    std::vector<SignalRequest> seen;
    std::condition_variable cv;
    {
        SignalWatcher watcher([&](SignalRequest r) {
            std::lock_guard lock(mutex);
            seen.push_back(r);
            cv.notify_all();
        });
        // Each signal is answered before the next is sent, which fixes the order compared at the
        // end. Sent together, several could be pending at once and arrive in another order.
        for (int signo : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT, translation_test_signal()}) {
            // Counted before the signal goes out: the watcher may answer before this thread looks.
            std::size_t before = 0;
            {
                std::lock_guard lock(mutex);
                before = seen.size();
            }
            ::kill(::getpid(), signo);
            // The predicate is tested before sleeping, so an answer that came before this point is
            // not missed.
            std::unique_lock lock(mutex);
            ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return seen.size() > before; })) << signo;
        }
    }
    // SIGTERM and SIGINT both become Quit, hence the two in a row.
    EXPECT_EQ(seen, (std::vector{SignalRequest::ToggleTranslation, SignalRequest::ToggleMute,
                                 SignalRequest::Quit, SignalRequest::Quit, SignalRequest::TranslationTest}));
}

}  // namespace
}  // namespace vesk::platform
