#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::test {

// TLS for the Windows build's tests under Wine, where the test servers are plain (no OpenSSL for MinGW):
// the host's openssl makes a throw-away authority and a server certificate for "localhost", and the host's
// socat terminates TLS with them on 127.0.0.1 and relays to the plain server. Both are Linux programs,
// started through Wine's own way to run one; on a real Windows the tests that need this skip.
class TlsTerminator {
  public:
    // Relays to 127.0.0.1:`target_port`. Check available() before anything else.
    explicit TlsTerminator(std::uint16_t target_port);
    // Stops socat (by its process id) and removes the files.
    ~TlsTerminator();
    TlsTerminator(const TlsTerminator&) = delete;
    TlsTerminator& operator=(const TlsTerminator&) = delete;

    // False (with the reason in why_not()) when the host's tools cannot be run or did not start.
    bool available() const { return why_not_.empty(); }
    const std::string& why_not() const { return why_not_; }
    std::uint16_t port() const { return port_; }
    // The authority's certificate, DER-encoded.
    const std::vector<unsigned char>& authority() const { return authority_; }

  private:
    std::string dir_;  // on the host, a Unix path
    std::uint16_t port_ = 0;
    std::vector<unsigned char> authority_;
    std::string why_not_;
};

// A certificate in the current user's ROOT store while it lives: what makes the system (and WinHTTP) trust
// a test authority.
class TrustedRoot {
  public:
    explicit TrustedRoot(const std::vector<unsigned char>& der);
    ~TrustedRoot();
    TrustedRoot(const TrustedRoot&) = delete;
    TrustedRoot& operator=(const TrustedRoot&) = delete;

    bool installed() const { return context_ != nullptr; }

  private:
    const void* context_ = nullptr;
};

// Runs a program of the Linux host under Wine (argv[0] a full path); waits for it when `wait`. False when
// this is no Wine or the program could not start.
bool run_host_program(const std::vector<std::string>& argv, bool wait);

}  // namespace vesk::test
