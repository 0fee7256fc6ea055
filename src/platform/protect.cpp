/*
 * Seals and opens data with a key held by the Secret Service and cached in this process once
 * fetched. protect may create the key, while unprotect and preload_protection_key only look it up.
 * Preloading in a process that still has one thread does the lookup in a forked child, so threads
 * or connections the lookup starts stay out of the parent, which receives just the key bytes
 * through a pipe.
 */
#include "platform/protect.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include "common/guarded.h"

#include "platform/linux/secret_service_key.h"
#include "platform/sealed_box.h"

namespace vesk::platform {
namespace {

// Keys already fetched, by item name. The key never changes while the item exists, and asking the service
// for every file would open a D-Bus connection per read.
Guarded<std::map<std::string, SealKey>>& cached_keys() {
    static Guarded<std::map<std::string, SealKey>> keys;
    return keys;
}

// Returns a copy, so the lock is released before the key is used.
std::optional<SealKey> cached(const std::string& name) {
    const auto keys = cached_keys().lock();
    const auto it = keys->find(name);
    if (it == keys->end()) {
        return std::nullopt;
    }
    return it->second;
}

void remember(const std::string& name, const SealKey& key) {
    (*cached_keys().lock())[name] = key;
}

// The kernel's count includes threads that libraries started. If the line is not found the answer
// is false, which keeps the caller from forking.
bool single_threaded() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::stoi(line.substr(8)) == 1;
        }
    }
    return false;
}

// One deadline covers all the reads, so bytes that trickle in cannot extend the wait. A 32-byte
// key arriving as 20 and then 12 bytes moves `got` to 20, then 32, and succeeds; end of file at 20
// fails.
bool read_exactly(int fd, std::uint8_t* out, std::size_t size, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t got = 0;
    while (got < size) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        const ssize_t n = ::read(fd, out + got, size - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::expected<std::string, std::string> protect(std::string_view plain, const ProtectOptions& options) {
    auto key = cached(options.key_name);
    if (!key) {
        auto fetched = linux_backend::get_or_create_secret_service_key(options.key_name);
        if (!fetched) {
            return std::unexpected(fetched.error());
        }
        remember(options.key_name, *fetched);
        key = *fetched;
    }
    auto sealed = seal(plain, *key);
    if (!sealed) {
        return std::unexpected(std::string("falha do OpenSSL ao cifrar"));
    }
    return std::move(*sealed);
}

std::optional<std::string> unprotect(std::string_view data, const ProtectOptions& options) {
    auto key = cached(options.key_name);
    if (!key) {
        auto found = linux_backend::lookup_secret_service_key(options.key_name);
        // A failed lookup and a missing item both end as absent data; no key is created here,
        // since a new one could not open existing data.
        if (!found || !*found) {
            return std::nullopt;
        }
        remember(options.key_name, **found);
        key = **found;
    }
    return open_sealed(data, *key);
}

bool preload_protection_key(const ProtectOptions& options) {
    if (cached(options.key_name)) {
        return true;
    }
    // A fork copies just the calling thread, so a lock held by another would stay locked in the
    // child. With several threads the lookup therefore runs in this process.
    if (!single_threaded()) {
        auto found = linux_backend::lookup_secret_service_key(options.key_name);
        if (!found || !*found) {
            return false;
        }
        remember(options.key_name, **found);
        return true;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (pid == 0) {
        ::close(fds[0]);
        auto found = linux_backend::lookup_secret_service_key(options.key_name);
        // Without a key nothing is written: the child's exit closes the last write end, and the
        // parent sees end of file instead of waiting out the timeout.
        if (found && *found) {
            const SealKey& key = **found;
            (void)!::write(fds[1], key.data(), key.size());
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    SealKey key{};
    // A session bus that never answers must not hold up the start: the files then count as absent.
    const bool got = read_exactly(fds[0], key.data(), key.size(), std::chrono::seconds(10));
    ::close(fds[0]);
    // After a timeout the child may still be waiting on the bus, and waitpid below would block
    // with it. The PID cannot have been reused, because the child is not reaped yet.
    if (!got) {
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (got) {
        remember(options.key_name, key);
    }
    key.fill(0);
    return got;
}

}  // namespace vesk::platform
