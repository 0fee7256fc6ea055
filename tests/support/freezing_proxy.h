#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vesk::test {

// A TCP relay on 127.0.0.1 in front of a local service that can play a dead network path: freeze() stops
// forwarding in both directions on every connection open at that moment, without closing anything (as a
// Wi-Fi roam or a sleeping laptop leaves a socket), and drop_frozen() later closes those connections.
// Connections accepted after a freeze are relayed normally.
class FreezingProxy {
  public:
    // Where it listens: 127.0.0.1, or [::1] (to show an IPv6 origin reaches the service).
    enum class Listen { Ipv4Loopback, Ipv6Loopback };

    explicit FreezingProxy(std::uint16_t target_port, Listen listen = Listen::Ipv4Loopback);
    // Closes every connection and joins the relay threads.
    ~FreezingProxy();
    FreezingProxy(const FreezingProxy&) = delete;
    FreezingProxy& operator=(const FreezingProxy&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>" (or "http://[::1]:<port>"): what VESK_OPENAI_BASE or VESK_GEMINI_BASE
    // would take.
    std::string origin() const;

    // Freezes the open connections; returns how many.
    std::size_t freeze();
    // Closes the frozen connections on both sides.
    void drop_frozen();
    std::size_t connection_count() const;
    // Connections still relaying (neither frozen nor closed).
    std::size_t live_count() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The sockets this process holds open (entries of /proc/self/fd that name a socket).
std::size_t open_socket_count();

}  // namespace vesk::test
