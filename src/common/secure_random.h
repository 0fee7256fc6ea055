#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk {

// Bytes from the system's cryptographically secure generator (OpenSSL, BCrypt on Windows). Throws only if the
// generator cannot be seeded, which no working system allows.
std::vector<std::uint8_t> secure_random_bytes(std::size_t count);
std::uint32_t secure_random_u32();

}  // namespace vesk
