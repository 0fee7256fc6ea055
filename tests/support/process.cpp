/*
 * Starts a program with its output and error on two pipes, gathers both until they close, then
 * reaps it and reports how it ended. The constructor forks and keeps the read ends; wait() does
 * the collecting and enforces the timeout. A ChildProcess that was never waited for is killed and
 * reaped by its destructor, so none is left behind. run_process() is the two steps in one call.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <stdexcept>

extern char** environ;

namespace vesk::test {

namespace {

// The child's environment: this process's, with the options' changes.
std::vector<std::string> child_environment(const ProcessOptions& options) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // Only the first "=" separates: "A=b=c" gives the name "A" and the value "b=c".
        const auto eq = text.find('=');
        merged[text.substr(0, eq)] = eq == std::string::npos ? std::string() : text.substr(eq + 1);
    }
    for (const auto& [name, value] : options.env) {
        if (value) {
            merged[name] = *value;
        } else {
            merged.erase(name);
        }
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : merged) {
        out.push_back(name + "=" + value);
    }
    return out;
}

// The pointers lead into the given strings, which must stay alive and unchanged until execve; the
// closing null marks the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) {
        out.push_back(t.data());
    }
    out.push_back(nullptr);
    return out;
}

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const ProcessOptions& options)
    : timeout_(options.timeout) {
    // Everything the child needs is made here: between fork and exec a child of a threaded process may only
    // make async-signal-safe calls (a lock another thread held at the fork stays held there for ever).
    std::vector<std::string> argv_texts{program.string()};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    std::vector<char*> argv = pointers(argv_texts);
    std::vector<std::string> env_texts = child_environment(options);
    std::vector<char*> envp = pointers(env_texts);
    const std::string cwd = options.cwd ? options.cwd->string() : std::string();
    sigset_t none;
    sigemptyset(&none);

    // O_CLOEXEC also keeps programs started later from inheriting these ends; one holding a write
    // end would delay the end of file.
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    start_ = std::chrono::steady_clock::now();
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        // A failed chdir shows up as exit code 126 and a failed execve as 127, both in
        // ProcessResult::exit_code.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
            ::_exit(126);
        }
        // The test may block signals for itself; the program starts with the usual ones.
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
}

ChildProcess::~ChildProcess() {
    if (!waited_) {
        ::kill(pid_, SIGKILL);
        wait();
    }
}

// To be used before wait(), which reaps the process and so frees its pid for reuse.
void ChildProcess::signal(int signo) const {
    ::kill(pid_, signo);
}

// Reads both pipes together, since a child blocked on a full pipe that nobody reads would never
// end. To be called once, as it closes the descriptors.
ProcessResult ChildProcess::wait() {
    ProcessResult result;
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    bool killed = false;
    while (open_count > 0) {
        const auto waited = std::chrono::steady_clock::now() - start_;
        // The timeout counts from the start of the process: with 30 s allowed and wait() called
        // after 10 s, 20 s are left.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_ - waited).count();
        if (left <= 0 && !killed) {
            ::kill(pid_, SIGKILL);
            killed = true;
        }
        // After the kill the loop goes on until both pipes close. It then polls in steps of 100
        // ms, because a negative timeout would wait without limit and zero would spin.
        if (::poll(fds, 2, left > 0 ? static_cast<int>(left) : 100) < 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            // poll() ignores negative descriptors, so a closed pipe is passed over while the other
            // is still read.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    result.elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
    // A child killed at the timeout has signal SIGKILL and keeps exit_code at -1.
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
    ChildProcess child(program, args, options);
    return child.wait();
}

ProcessOptions program_options(const std::filesystem::path& dir, std::chrono::milliseconds timeout) {
    ProcessOptions o;
    // The nullopt entries make child_environment() drop those variables. The appdata folder is
    // only named here, not created.
    o.env = {{"APPDATA", (dir / "appdata").string()},
             {"XDG_RUNTIME_DIR", dir.string()},
             {"GEMINI_API_KEY", std::nullopt},
             {"OPENAI_API_KEY", std::nullopt}};
    o.cwd = dir;
    o.timeout = timeout;
    return o;
}

}  // namespace vesk::test
