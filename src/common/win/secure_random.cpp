/*
 * Fills a buffer with random bytes from the system's preferred generator, or throws, so a caller
 * never gets a partly filled one.
 */
#include "common/secure_random.h"

#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <algorithm>
#include <stdexcept>

namespace vesk {

std::vector<std::uint8_t> secure_random_bytes(std::size_t count) {
    std::vector<std::uint8_t> out(count);
    for (std::size_t done = 0; done < count;) {
        // BCryptGenRandom takes a ULONG length, so larger counts go in pieces of 1 GiB; zero makes
        // no call.
        const auto chunk = static_cast<ULONG>(std::min<std::size_t>(count - done, 1u << 30));
        if (!BCRYPT_SUCCESS(
                ::BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            throw std::runtime_error("gerador aleatório do sistema indisponível");
        }
        done += chunk;
    }
    return out;
}

}  // namespace vesk
