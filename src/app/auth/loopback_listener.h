#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vesk::app {

// One connection to the listener, closed when it goes away.
class LoopbackConnection {
  public:
    struct Impl;
    explicit LoopbackConnection(std::unique_ptr<Impl> impl);
    LoopbackConnection(LoopbackConnection&&) noexcept;
    LoopbackConnection& operator=(LoopbackConnection&&) = delete;
    ~LoopbackConnection();

    struct LineRead {
        std::string line;
        bool timed_out = false;
    };
    // The request's first line (without its line end), read through an 8 KB buffer; a connection that says
    // nothing is waited for only until `deadline`. The error is the system's text.
    std::expected<LineRead, std::string> read_first_line(std::chrono::steady_clock::time_point deadline);
    // Sends everything, or stops quietly when the peer went away: nothing to do about it then.
    void send_all(std::string_view data);

  private:
    std::unique_ptr<Impl> impl_;
};

// The one-shot listener the browser comes back to after sign-in: TCP on 127.0.0.1 at a random port from
// 49152 to 65535 (the top 14 bits of a random number with 0xC000), trying up to 64 ports. Closed when it
// goes away, on every path.
class LoopbackListener {
  public:
    using RandomSource = std::function<std::uint32_t()>;
    static constexpr int kTries = 64;

    static std::expected<LoopbackListener, std::string> bind(const RandomSource& random);
    LoopbackListener(LoopbackListener&& other) noexcept;
    LoopbackListener& operator=(LoopbackListener&&) = delete;
    LoopbackListener(const LoopbackListener&) = delete;
    ~LoopbackListener();

    std::uint16_t port() const { return port_; }

    // The next connection, polling without blocking every 50 ms until `deadline`: "o login não foi
    // concluído a tempo" when it passes (or `cancel` is set), the system's text for any other failure.
    std::expected<LoopbackConnection, std::string> accept_until(
        std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* cancel = nullptr) const;

    struct Impl;

  private:
    LoopbackListener(std::unique_ptr<Impl> impl, std::uint16_t port);
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

// The port a random number picks: its top 14 bits with 0xC000.
std::uint16_t callback_port_from(std::uint32_t random);

}  // namespace vesk::app
