/*
 * Packs four random bytes into one integer, the first byte highest: 01 02 03 04 gives 0x01020304.
 */
#include "common/secure_random.h"

namespace vesk {

std::uint32_t secure_random_u32() {
    const auto bytes = secure_random_bytes(4);
    return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
           static_cast<std::uint32_t>(bytes[2]) << 8 | static_cast<std::uint32_t>(bytes[3]);
}

}  // namespace vesk
