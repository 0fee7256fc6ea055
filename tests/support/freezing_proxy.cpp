/*
 * Relays TCP connections from a loopback port to another local port and can make chosen ones go
 * silent without closing them. One thread accepts clients, opens the upstream side and starts a
 * relay thread for each pair. The public methods set flags on a link under the mutex, and the
 * relay thread acts on them. A condition variable carries news both ways: it wakes frozen relays
 * to be dropped, and tells the dropping caller that a link has closed.
 */
#include "support/freezing_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vesk::test {

namespace {

// Returns a connected descriptor that the caller must close, or -1 with nothing left open.
int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Moves what is readable on `from` to `to`; false when either side is finished.
bool pump(int from, int to) {
    std::array<char, 16 * 1024> buffer{};
    const ssize_t n = ::recv(from, buffer.data(), buffer.size(), MSG_DONTWAIT);
    // Zero means the peer has finished sending. A read that would block or was interrupted is no
    // failure: n is negative, the send loop is skipped and the link lives on.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        return false;
    }
    for (ssize_t sent = 0; sent < n;) {
        // A send may take only part of the data: if 10000 of 16384 bytes go out, the next pass
        // sends the remaining 6384. MSG_NOSIGNAL turns a write to a closed peer into an error
        // return, where SIGPIPE would by default kill the test process.
        const ssize_t m = ::send(to, buffer.data() + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
        if (m <= 0) {
            return false;
        }
        sent += m;
    }
    return true;
}

}  // namespace

struct FreezingProxy::Impl {
    // Only its relay thread closes a link's sockets, so no descriptor is closed while it is in use.
    struct Link {
        int client = -1;
        int upstream = -1;
        bool frozen = false;  // guarded by Impl::mutex
        bool drop = false;    // guarded by Impl::mutex
        bool closed = false;  // guarded by Impl::mutex
    };

    std::uint16_t target = 0;
    int listener = -1;
    std::uint16_t port = 0;
    bool ipv6 = false;
    std::atomic<bool> stopping{false};
    std::thread accept_thread;

    mutable std::mutex mutex;
    std::condition_variable changed;
    // Closed links stay in the list, so its size counts every relayed connection so far, and the
    // counting methods have to test closed.
    std::vector<std::shared_ptr<Link>> links;  // guarded by mutex
    std::vector<std::thread> threads;          // guarded by mutex

    void accept_loop() {
        while (!stopping) {
            pollfd p{listener, POLLIN, 0};
            // The 50 ms limit lets the loop notice stopping when no client connects, as nothing
            // else wakes this poll.
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            // The client is already accepted at this point, so when the target refuses, it sees
            // its connection open and then close. Such a client never becomes a link and is not
            // counted.
            const int upstream = connect_to(target);
            if (upstream < 0) {
                ::close(client);
                continue;
            }
            auto link = std::make_shared<Link>();
            link->client = client;
            link->upstream = upstream;
            // The link and its thread are added under one lock. The new thread's first step is to
            // take the same mutex, so it starts relaying only after both are listed. Its lambda
            // holds a reference that keeps the link alive.
            std::lock_guard lock(mutex);
            links.push_back(link);
            threads.emplace_back([this, link] { relay(*link); });
        }
    }

    // Must be called without the mutex held, because it takes it; relay() unlocks first for that
    // reason. The notification at the end is for drop_frozen(), which waits for closed.
    void finish(Link& link) {
        {
            std::lock_guard lock(mutex);
            link.closed = true;
        }
        ::close(link.client);
        ::close(link.upstream);
        changed.notify_all();
    }

    void relay(Link& link) {
        for (;;) {
            {
                std::unique_lock lock(mutex);
                // A frozen link does nothing at all until it is dropped or the proxy stops.
                changed.wait(lock, [&] { return !link.frozen || link.drop || stopping; });
                if (link.drop || stopping) {
                    lock.unlock();
                    finish(link);
                    return;
                }
            }
            std::array<pollfd, 2> p{pollfd{link.client, POLLIN, 0}, pollfd{link.upstream, POLLIN, 0}};
            // freeze() sends no notification, so this 20 ms limit is what brings an idle relay
            // back to the top of the loop to see its flags.
            if (::poll(p.data(), p.size(), 20) <= 0) {
                continue;
            }
            {
                std::lock_guard lock(mutex);
                // The link may have been frozen during the poll. Checking again before reading
                // leaves data that has just arrived in the socket.
                if (link.frozen) {
                    continue;
                }
            }
            // Hang-up and error count as readable so that pump() runs and its recv reports the
            // end. If either direction fails, the whole link is closed, so a half-closed
            // connection is not kept.
            constexpr short kReady = POLLIN | POLLHUP | POLLERR;
            const bool ok = ((p[0].revents & kReady) == 0 || pump(link.client, link.upstream)) &&
                            ((p[1].revents & kReady) == 0 || pump(link.upstream, link.client));
            if (!ok) {
                finish(link);
                return;
            }
        }
    }
};

FreezingProxy::FreezingProxy(std::uint16_t target_port, Listen listen) : impl_(std::make_unique<Impl>()) {
    impl_->target = target_port;
    impl_->ipv6 = listen == Listen::Ipv6Loopback;
    // The port stays zero in the cleared storage, so the system picks a free one, and
    // getsockname() reads it back after the bind.
    sockaddr_storage storage{};
    socklen_t len = 0;
    if (impl_->ipv6) {
        auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
        addr->sin6_family = AF_INET6;
        addr->sin6_addr = in6addr_loopback;
        len = sizeof(sockaddr_in6);
    } else {
        auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
        addr->sin_family = AF_INET;
        addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof(sockaddr_in);
    }
    impl_->listener = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl_->listener < 0 || ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&storage), len) != 0 ||
        ::listen(impl_->listener, 16) != 0) {
        throw std::runtime_error("proxy: cannot listen");
    }
    ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&storage), &len);
    impl_->port = ntohs(impl_->ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    // The thread uses a plain pointer to Impl, which holds because the destructor joins it before
    // Impl is released.
    impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

FreezingProxy::~FreezingProxy() {
    {
        std::lock_guard lock(impl_->mutex);
        // Set under the mutex so that a frozen relay cannot test the flag, miss the notification
        // and then sleep forever.
        impl_->stopping = true;
    }
    // The accept thread goes first, so no relay thread can be added after the list is taken.
    impl_->accept_thread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->mutex);
        // The threads are moved out so that they can be joined without the mutex, which each relay
        // needs in order to finish.
        threads = std::move(impl_->threads);
    }
    impl_->changed.notify_all();
    for (auto& t : threads) {
        t.join();
    }
    ::close(impl_->listener);
}

std::uint16_t FreezingProxy::port() const {
    return impl_->port;
}

std::string FreezingProxy::origin() const {
    return (impl_->ipv6 ? "http://[::1]:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

// Returns how many links this call froze. With one closed, one already frozen and one active link,
// that is 1. Connections accepted later are relayed as usual.
std::size_t FreezingProxy::freeze() {
    std::lock_guard lock(impl_->mutex);
    std::size_t frozen = 0;
    for (auto& link : impl_->links) {
        if (!link->closed && !link->frozen) {
            link->frozen = true;
            ++frozen;
        }
    }
    return frozen;
}

void FreezingProxy::drop_frozen() {
    std::unique_lock lock(impl_->mutex);
    for (auto& link : impl_->links) {
        if (link->frozen) {
            link->drop = true;
        }
    }
    impl_->changed.notify_all();
    // Waiting releases the mutex, which the relays need to mark their links closed. With no frozen
    // links the condition holds at once.
    impl_->changed.wait(lock, [&] {
        for (const auto& link : impl_->links) {
            if (link->drop && !link->closed) {
                return false;
            }
        }
        return true;
    });
}

std::size_t FreezingProxy::connection_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->links.size();
}

std::size_t FreezingProxy::live_count() const {
    std::lock_guard lock(impl_->mutex);
    std::size_t n = 0;
    for (const auto& link : impl_->links) {
        n += (!link->closed && !link->frozen) ? 1u : 0u;
    }
    return n;
}

// Counts sockets of the whole process, so callers compare two readings instead of expecting a
// fixed number. If the directory cannot be opened the result is 0. A descriptor that closes
// between being listed and being read is skipped through link_ec.
std::size_t open_socket_count() {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        const auto target = std::filesystem::read_symlink(entry.path(), link_ec);
        if (!link_ec && target.string().starts_with("socket:")) {
            ++n;
        }
    }
    return n;
}

}  // namespace vesk::test
