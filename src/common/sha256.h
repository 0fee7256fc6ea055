#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vesk {

// SHA-256 fed piece by piece (a download hashes its chunks as they arrive).
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // The digest of everything fed so far; the object is spent afterwards.
    std::array<std::uint8_t, 32> finish();
    // Same, as 64 lower-case hexadecimal digits.
    std::string finish_hex();

    static std::array<std::uint8_t, 32> digest(std::string_view bytes);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vesk
