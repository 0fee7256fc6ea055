/*
 * Opens the local TCP socket that receives the browser's return and waits on it for one connection
 * at a time. A listener exists only once a port is bound and listening; it then owns the socket
 * until it is destroyed or moved from. Waiting is a loop of non-blocking accepts with sleeps
 * between them, so a deadline or a flag set elsewhere can end it.
 */
#include "app/auth/loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace vesk::app {

std::uint16_t callback_port_from(std::uint32_t random) {
    // The shift leaves 14 bits, 0 to 16383, and 0xC000 sets the two bits above them: 0 gives
    // 49152, 0xFFFFFFFF gives 65535.
    return static_cast<std::uint16_t>((random >> 18) | 0xC000u);
}

std::expected<LoopbackListener, std::string> LoopbackListener::bind(const RandomSource& random) {
    for (int attempt = 0; attempt < kTries; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            // Without a socket another port would not help, so this ends at once; a failed bind or
            // listen only costs one try.
            return std::unexpected(std::string(std::strerror(errno)));
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(callback_port_from(random()));
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 16) == 0) {
            sockaddr_in bound{};
            socklen_t length = sizeof bound;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
            return LoopbackListener(fd, ntohs(bound.sin_port));
        }
        ::close(fd);
    }
    return std::unexpected(std::string("nenhuma porta livre para o callback"));
}

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept : fd_(other.fd_), port_(other.port_) {
    // Leaves the source without a descriptor, so its destructor does not close the socket the new
    // object now owns.
    other.fd_ = -1;
}

LoopbackListener::~LoopbackListener() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::expected<int, std::string> LoopbackListener::accept_until(std::chrono::steady_clock::time_point deadline,
                                                               const std::atomic<bool>* cancel) const {
    for (;;) {
        const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // The caller owns the returned descriptor; the listener keeps no record of it.
        if (connection >= 0) {
            // The connection may inherit non-blocking mode on some systems; reads below poll anyway.
            return connection;
        }
        // EAGAIN means nobody has connected yet, EINTR a signal, ECONNABORTED a client that left
        // early: all three are worth another round.
        if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
            return std::unexpected(std::string(std::strerror(errno)));
        }
        // Checked after the accept, so a connection already waiting is still taken when the
        // deadline has passed.
        if (std::chrono::steady_clock::now() >= deadline || (cancel != nullptr && cancel->load())) {
            return std::unexpected(std::string("o login não foi concluído a tempo"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace vesk::app
