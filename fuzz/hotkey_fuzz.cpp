// Arbitrary bytes as a hotkey setting: a parsed hotkey names a known key and reads back to the same id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/hotkey.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = vesk::platform::parse_hotkey(text);
    if (!parsed) {
        if (parsed.error().empty()) {
            std::abort();
        }
        return 0;
    }
    if (parsed->code.empty() || parsed->id == 0 || (parsed->modifiers & ~0x0FU) != 0) {
        std::abort();
    }
    // The canonical key name alone parses to the same key.
    const auto again = vesk::platform::parse_hotkey(parsed->code);
    if (!again || again->code != parsed->code) {
        std::abort();
    }
    return 0;
}
