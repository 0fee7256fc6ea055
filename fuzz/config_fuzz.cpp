// Arbitrary bytes as a configuration file: the reader must return a record or an error, and a record it
// accepts must survive being written and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = vesk::app::parse_config_text(text);
    if (parsed) {
        auto again = vesk::app::parse_config_text(vesk::app::render_config(*parsed));
        // NaN never equals itself; everything else must come back unchanged.
        if (!again || (*again != *parsed && parsed->mic_max_gain_db == parsed->mic_max_gain_db)) {
            std::abort();
        }
        (void)vesk::app::config_from_json(vesk::app::config_to_json(*parsed));
    }
    return 0;
}
