/*
 * Fills a vector from OpenSSL's generator; a zero count skips the call and gives an empty vector,
 * a failure throws.
 */
#include "common/secure_random.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace vesk {

std::vector<std::uint8_t> secure_random_bytes(std::size_t count) {
    std::vector<std::uint8_t> out(count);
    if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
        throw std::runtime_error("gerador aleatório do sistema indisponível");
    }
    return out;
}

}  // namespace vesk
