#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::platform {

// The format of data protected for the current user: "FLDP", a version byte (1), a 12-byte nonce, the
// AES-256-GCM ciphertext and its 16-byte tag. The header is authenticated with the data, so a file of
// another version or with a changed byte never opens.
using SealKey = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kSealMagic = "FLDP";
inline constexpr std::uint8_t kSealVersion = 1;
inline constexpr std::size_t kSealNonceBytes = 12;
inline constexpr std::size_t kSealTagBytes = 16;
inline constexpr std::size_t kSealOverhead = kSealMagic.size() + 1 + kSealNonceBytes + kSealTagBytes;

// Encrypts with a fresh random nonce. Fails only if OpenSSL does.
std::optional<std::string> seal(std::string_view plain, const SealKey& key);

// The plain text, or nothing for anything that is not this format sealed with this key.
std::optional<std::string> open_sealed(std::string_view sealed, const SealKey& key);

}  // namespace vesk::platform
