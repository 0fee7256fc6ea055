// Base64 decoding of outside text (audio from the services, login values): never crashes, and whatever
// decodes re-encodes to exactly the same text (decoding accepts only canonical text).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto alphabet : {vesk::base64::Alphabet::Standard, vesk::base64::Alphabet::UrlSafe}) {
        const auto decoded = vesk::base64::decode(text, alphabet);
        if (decoded && vesk::base64::encode(*decoded, alphabet) != text) {
            std::abort();
        }
    }
    return 0;
}
