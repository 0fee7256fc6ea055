#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "common/env.h"
#include "platform/posix/instance_lock_file.h"

namespace vesk::platform {

namespace {

// A folder only this user can write: otherwise another user could plant a lock file naming any process,
// which `falandro toggle` would then signal.
bool private_folder(const std::filesystem::path& dir) {
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & 022) == 0;
}

std::filesystem::path runtime_dir(const std::filesystem::path& config_dir) {
    if (auto dir = env::get("XDG_RUNTIME_DIR"); dir && !dir->empty() && std::filesystem::is_directory(*dir)) {
        return *dir;
    }
    // The shared temporary folder is anyone's: use a folder of our own in it.
    std::error_code ec;
    const auto own = std::filesystem::temp_directory_path(ec) / fmt::format("falandro-{}", ::getuid());
    if (!ec) {
        ::mkdir(own.c_str(), 0700);
        if (private_folder(own)) {
            return own;
        }
    }
    return config_dir;
}

std::string canonical_text(const std::filesystem::path& dir) {
    std::error_code ec;
    auto absolute = std::filesystem::weakly_canonical(std::filesystem::absolute(dir, ec), ec);
    return (ec ? dir : absolute).lexically_normal().string();
}

bool owned_by_user(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_uid == ::getuid();
}

std::optional<pid_t> read_pid(int fd) {
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(buf, &end, 10);
    // Never 0 or negative (kill would signal a process group or every process), never cut down to one.
    if (errno != 0 || pid <= 0 || pid > std::numeric_limits<pid_t>::max() || end == buf) {
        return std::nullopt;
    }
    return static_cast<pid_t>(pid);
}

}  // namespace

std::filesystem::path instance_lock_path(const std::filesystem::path& config_dir) {
    // The folder's name is hashed: paths may be long or hold characters a file name cannot.
    const std::size_t hash = std::hash<std::string>{}(canonical_text(config_dir));
    return runtime_dir(config_dir) / fmt::format("falandro-{}-{:016x}.lock", ::getuid(), hash);
}

namespace {

// Takes the file's lock, waiting until `deadline` while another instance holds it.
std::expected<void, std::string> lock_until(int fd, const std::filesystem::path& path,
                                            std::chrono::steady_clock::time_point deadline) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            const auto pid = read_pid(fd);
            return std::unexpected(
                pid ? fmt::format("o Falandro já está rodando com esta configuração (processo {})", *pid)
                    : std::string("o Falandro já está rodando com esta configuração"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
}

}  // namespace

struct InstanceLock::Held {
    int fd = -1;
    std::filesystem::path path;

    ~Held() {
        // Emptied and removed before unlocking: a reader never sees a stale PID as running, and no lock
        // file stays behind. A process waiting on the removed file finds it gone and takes a new one.
        (void)::ftruncate(fd, 0);
        (void)::unlink(path.c_str());
        ::flock(fd, LOCK_UN);
        ::close(fd);
    }
};

InstanceLock::InstanceLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}
InstanceLock::InstanceLock(InstanceLock&& other) noexcept = default;
InstanceLock::~InstanceLock() = default;

std::expected<InstanceLock, std::string> InstanceLock::acquire(const std::filesystem::path& config_dir,
                                                               std::chrono::milliseconds wait) {
    const auto path = instance_lock_path(config_dir);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    int fd = -1;
    for (;;) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
        }
        if (!owned_by_user(fd)) {
            ::close(fd);
            return std::unexpected(fmt::format("{}: pertence a outro usuário", path.string()));
        }
        auto locked = lock_until(fd, path, deadline);
        if (!locked) {
            ::close(fd);
            return std::unexpected(locked.error());
        }
        // The holder before removed its file as it left: a lock on a file no longer at the path would
        // lock nothing the next one sees, so start over with the file there now.
        struct stat held {};
        struct stat named {};
        if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            break;
        }
        ::close(fd);
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        const std::string error = fmt::format("{}: {}", path.string(), std::strerror(errno));
        ::close(fd);
        return std::unexpected(error);
    }
    auto held = std::make_unique<Held>();
    held->fd = fd;
    held->path = path;
    return InstanceLock(std::move(held));
}

std::optional<ProcessId> running_instance(const std::filesystem::path& config_dir) {
    const auto path = instance_lock_path(config_dir);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return std::nullopt;
    }
    if (!owned_by_user(fd)) {
        ::close(fd);
        return std::nullopt;
    }
    std::optional<ProcessId> pid;
    // Only a file that someone holds locked names a running instance.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        pid = read_pid(fd);
    } else {
        ::flock(fd, LOCK_UN);
    }
    ::close(fd);
    return pid;
}

}  // namespace vesk::platform
