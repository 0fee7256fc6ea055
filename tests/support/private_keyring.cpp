/*
 * Brings up a D-Bus session bus and a keyring daemon on it, once per process, and takes both down
 * at exit. The steps build on each other: the temporary folders and environment variables come
 * first, then the bus, whose printed address goes into the environment, then the keyring daemon,
 * which inherits that address. The start counts as done only when the bus reports an owner for the
 * secrets name. A step that fails returns its reason, and the destructor cleans up whatever had
 * been started by then.
 */
#include "support/private_keyring.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "senha-de-teste";

// Starts a program with its standard input and/or output on pipes; the child gets the current environment.
pid_t start(const std::vector<std::string>& argv, int* stdin_fd, int* stdout_fd) {
    // O_CLOEXEC closes the child's original pipe ends at exec, while the copies dup2 makes on 0
    // and 1 stay open.
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if ((stdin_fd != nullptr && ::pipe2(in, O_CLOEXEC) != 0) ||
        (stdout_fd != nullptr && ::pipe2(out, O_CLOEXEC) != 0)) {
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (stdin_fd != nullptr) {
            ::dup2(in[0], 0);
        }
        if (stdout_fd != nullptr) {
            ::dup2(out[1], 1);
        }
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        // A blocked signal stays blocked across exec, so the mask is emptied; otherwise the
        // SIGTERM from stop() might never be delivered.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // This allocates between fork and exec, which relies on the parent having no other threads
        // yet.
        std::vector<std::string> copies = argv;
        std::vector<char*> args;
        for (auto& a : copies) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    if (stdin_fd != nullptr) {
        ::close(in[0]);
        *stdin_fd = in[1];
    }
    // The parent gives up its write end; if it kept it, reading would never reach end of file
    // after the child ends.
    if (stdout_fd != nullptr) {
        ::close(out[1]);
        *stdout_fd = out[0];
    }
    // A program that cannot be executed still yields a pid: its child exits with 127, and the
    // caller notices by the closed pipe or waitpid.
    return pid;
}

std::string run_output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) {
        // An empty answer reads as "not there yet" to the polling in bring_up().
        return out;
    }
    std::array<char, 1024> buf{};
    while (const std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) {
        out.append(buf.data(), n);
    }
    ::pclose(pipe);
    return out;
}

void stop(pid_t pid) {
    // The guard matters: kill() with -1, the value of a daemon not started, would signal every
    // process this user may signal.
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

class Keyring {
  public:
    Keyring() { error_ = bring_up(); }
    ~Keyring() {
        // The keyring daemon goes before the bus it is connected to, and the folder only after
        // both have ended.
        stop(keyring_pid_);
        stop(bus_pid_);
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    Keyring(const Keyring&) = delete;
    Keyring& operator=(const Keyring&) = delete;

    const std::optional<std::string>& error() const { return error_; }
    const std::filesystem::path& dir() const { return dir_; }

  private:
    std::optional<std::string> bring_up() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vesk-keyring-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            return "mkdtemp failed";
        }
        // mkdtemp has replaced the X's in place, so the pattern now holds the real folder name.
        dir_ = pattern;
        const auto home = dir_ / "home";
        const auto runtime = dir_ / "run";
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);

        int address_fd = -1;
        bus_pid_ = start({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, nullptr, &address_fd);
        if (bus_pid_ < 0) {
            return "dbus-daemon could not be started (apt-get install dbus)";
        }
        std::string address;
        char c = 0;
        // Read byte by byte up to the newline, since the daemon keeps running and end of file
        // would not come. An early end of file leaves the address empty.
        while (::read(address_fd, &c, 1) == 1 && c != '\n') {
            address += c;
        }
        ::close(address_fd);
        if (address.empty()) {
            return "dbus-daemon printed no address (is the dbus package installed?)";
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

        int password_fd = -1;
        // The daemon reads the password from its standard input, so the pipe is closed right after
        // the write to mark its end.
        keyring_pid_ = start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                             &password_fd, nullptr);
        if (keyring_pid_ < 0) {
            return "gnome-keyring-daemon could not be started (apt-get install gnome-keyring)";
        }
        (void)!::write(password_fd, kPassword, std::char_traits<char>::length(kPassword));
        ::close(password_fd);

        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            // The question goes to the bus itself, not to the secrets service, so it can be
            // answered before the keyring daemon is ready.
            const std::string answer = run_output(
                "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets");
            if (answer.find("boolean true") != std::string::npos) {
                return std::nullopt;
            }
            int status = 0;
            if (::waitpid(keyring_pid_, &status, WNOHANG) == keyring_pid_) {
                // waitpid has already reaped it; forgetting the pid keeps stop() from signalling a
                // number that may belong to another process by then.
                keyring_pid_ = -1;
                return "gnome-keyring-daemon ended before taking its bus name";
            }
            std::this_thread::sleep_for(50ms);
        }
        return "gnome-keyring-daemon did not appear on the private session bus";
    }

    std::filesystem::path dir_;
    pid_t bus_pid_ = -1;
    pid_t keyring_pid_ = -1;
    std::optional<std::string> error_;
};

Keyring* instance = nullptr;

}  // namespace

std::optional<std::string> start_private_keyring() {
    // Built at the first call and destroyed at exit; later calls return the first result without
    // starting anything again.
    static Keyring keyring;
    instance = &keyring;
    return keyring.error();
}

bool private_keyring_started() {
    return instance != nullptr;
}

std::filesystem::path private_keyring_dir() {
    return instance != nullptr ? instance->dir() : std::filesystem::path();
}

}  // namespace vesk::test
