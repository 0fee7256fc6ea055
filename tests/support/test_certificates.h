#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vesk::test {

// A throw-away certificate authority and a server certificate it signed, made at test time (P-256,
// valid from an hour ago for a day). Point SSL_CERT_FILE at `ca_file` to make clients trust it.
struct TestCertificates {
    std::string ca_pem;
    std::string server_cert_pem;  // the server certificate followed by nothing else (the CA is trusted)
    std::string server_key_pem;
    std::filesystem::path ca_file;
};

// Names go into the server certificate's subjectAltName: "localhost" style DNS names and "127.0.0.1"
// style IP addresses. Writes the CA certificate to `dir`/ca.pem.
TestCertificates make_test_certificates(const std::filesystem::path& dir,
                                        const std::vector<std::string>& dns_names = {"localhost"},
                                        const std::vector<std::string>& ip_addresses = {});

// Points SSL_CERT_FILE at a test authority for one test and restores the previous value.
class ScopedCertFile {
  public:
    explicit ScopedCertFile(const std::filesystem::path& file) {
        if (const char* old = std::getenv("SSL_CERT_FILE")) {
            old_ = old;
        }
        ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    }
    ~ScopedCertFile() {
        if (old_) {
            ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
        } else {
            ::unsetenv("SSL_CERT_FILE");
        }
    }
    ScopedCertFile(const ScopedCertFile&) = delete;
    ScopedCertFile& operator=(const ScopedCertFile&) = delete;

  private:
    std::optional<std::string> old_;
};

}  // namespace vesk::test
