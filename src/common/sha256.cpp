/*
 * Builds the hexadecimal and one-call forms on update() and finish().
 */
#include "common/sha256.h"

namespace vesk {

std::string Sha256::finish_hex() {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto bytes = finish();
    std::string out;
    out.reserve(64);
    for (const auto b : bytes) {
        // High half first: 0xAF gives "af", so 32 bytes fill the 64 reserved characters.
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
    }
    return out;
}

std::array<std::uint8_t, 32> Sha256::digest(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.finish();
}

}  // namespace vesk
