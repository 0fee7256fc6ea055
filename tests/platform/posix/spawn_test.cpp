#include "platform/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/env.h"
#include "platform/instance_control.h"

namespace vesk::platform {
namespace {

TEST(SpawnProgram, ChildDoesNotInheritTheBlockedSignals) {
    // The run blocks its control signals for the watcher thread; a program it starts (an editor, the
    // restarted translator) must still end on SIGTERM.
    prepare_instance_control_before_threads();
    auto pid = spawn_program("sh", {"-c", "kill -TERM $$; sleep 5; exit 3"});
    ASSERT_TRUE(pid.has_value()) << pid.error();
    int status = 0;
    ASSERT_EQ(::waitpid(static_cast<pid_t>(*pid), &status, 0), static_cast<pid_t>(*pid));
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(SpawnProgram, ArgumentsAreNeverReadByAShell) {
    auto pid = spawn_program("/bin/test", {"a b; exit 1", "=", "a b; exit 1"});
    ASSERT_TRUE(pid.has_value()) << pid.error();
    int status = 0;
    ::waitpid(static_cast<pid_t>(*pid), &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(spawn_program("/nao/existe", {}).has_value());
}

TEST(SpawnProgram, ChildGetsNothingAboveStandardError) {
    // A descriptor opened without close-on-exec (as a library's socket may be): the restarted program must
    // not hold it, or the old sessions' sockets outlive this process.
    const int leaky = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(leaky, 3);
    ASSERT_EQ(::fcntl(leaky, F_GETFD) & FD_CLOEXEC, 0);
    const std::string fd_path = "/proc/self/fd/" + std::to_string(leaky);
    auto pid = spawn_program("sh", {"-c", "[ -e /proc/self/fd/0 ] && [ ! -e " + fd_path + " ]"});
    ::close(leaky);
    ASSERT_TRUE(pid.has_value()) << pid.error();
    int status = 0;
    ASSERT_EQ(::waitpid(static_cast<pid_t>(*pid), &status, 0), static_cast<pid_t>(*pid));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child still had " << fd_path;
}

// What a child starts with: the environment without the withheld keys, and nothing a .env said (that is
// this process's alone); the rest of the environment as it is.
TEST(SpawnProgram, ChildEnvironmentHoldsNoKeyAndNothingFromDotenv) {
    env::set("VESK_TESTE_CHAVE", "segredo");
    env::withhold_from_children("VESK_TESTE_CHAVE");
    env::set_from_dotenv("VESK_TESTE_DOTENV", "do-arquivo");
    env::set("VESK_TESTE_COMUM", "passa");
    EXPECT_EQ(env::get("VESK_TESTE_DOTENV"), "do-arquivo");
    auto pid =
        spawn_program("sh", {"-c",
                             "[ -z \"${VESK_TESTE_CHAVE+x}\" ] && [ -z \"${VESK_TESTE_DOTENV+x}\" ] && "
                             "[ \"$VESK_TESTE_COMUM\" = passa ]"});
    env::unset("VESK_TESTE_CHAVE");
    env::unset("VESK_TESTE_DOTENV");
    env::unset("VESK_TESTE_COMUM");
    ASSERT_TRUE(pid.has_value()) << pid.error();
    int status = 0;
    ASSERT_EQ(::waitpid(static_cast<pid_t>(*pid), &status, 0), static_cast<pid_t>(*pid));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child saw a key or a .env value";
}

}  // namespace
}  // namespace vesk::platform
