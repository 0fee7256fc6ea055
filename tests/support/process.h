#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk::test {

struct ProcessResult {
    int exit_code = -1;  // -1 when it did not exit normally
    int signal = 0;      // the signal that ended it, if any
    std::string out;     // standard output
    std::string err;     // standard error
    std::chrono::milliseconds elapsed{0};
};

struct ProcessOptions {
    // Variables set for the child; a nullopt value removes the variable.
    std::map<std::string, std::optional<std::string>> env;
    std::optional<std::filesystem::path> cwd;
    std::chrono::milliseconds timeout{30000};
};

// How the program under test runs in a test folder of its own: its configuration and runtime files there,
// its working folder there, and no service keys from the test's environment.
ProcessOptions program_options(const std::filesystem::path& dir, std::chrono::milliseconds timeout);

// A program started in the background; what it prints is collected when it is waited for.
class ChildProcess {
  public:
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const ProcessOptions& options = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int signo) const;
    // Collects the output until the program ends; kills it at the options' timeout.
    ProcessResult wait();

  private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::chrono::steady_clock::time_point start_;
    std::chrono::milliseconds timeout_;
    bool waited_ = false;
};

// Runs a program to its end and collects what it printed.
ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

}  // namespace vesk::test
