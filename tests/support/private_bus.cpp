/*
 * Starts dbus-daemon on a socket in a temporary folder and tries to connect every 10 ms until it
 * answers or 5 s have passed. The destructor sends SIGTERM and waits for the daemon to end.
 */
#include "support/private_bus.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstring>
#include <thread>

namespace vesk::test {
namespace {

bool accepts(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zeroed structure and the size less one keep the path terminated; a longer path would be
    // cut.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

PrivateBus::PrivateBus() {
    const std::string socket = (dir_ / "bus").string();
    address_ = "unix:path=" + socket;
    ProcessOptions options;
    options.timeout = std::chrono::minutes(10);
    // With --nofork the daemon stays the process that ChildProcess started, so the destructor's
    // signal reaches it.
    daemon_ = std::make_unique<ChildProcess>(
        "/usr/bin/dbus-daemon",
        std::vector<std::string>{"--session", "--nofork", "--nopidfile", "--address=" + address_}, options);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (accepts(socket)) {
            ok_ = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

PrivateBus::~PrivateBus() {
    daemon_->signal(SIGTERM);
    daemon_->wait();
}

}  // namespace vesk::test
