// Arbitrary bytes as a .env file: every pair must have a non-empty key and value with no surrounding space.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/keys/dotenv.h"
#include "common/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& [key, value] : vesk::app::parse_dotenv(text)) {
        if (key.empty() || value.empty() || vesk::text::trim(key) != key || key.find('\n') != std::string::npos) {
            std::abort();
        }
    }
    return 0;
}
