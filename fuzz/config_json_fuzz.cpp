// Arbitrary JSON as the settings page's record: config_from_json must return a record or an error, never
// throw, and a record it accepts must come back unchanged through the JSON form and through the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto json = nlohmann::ordered_json::parse(text, nullptr, false);
    if (json.is_discarded()) {
        return 0;
    }
    const auto parsed = vesk::app::config_from_json(json);
    if (!parsed) {
        return 0;
    }
    // NaN never equals itself; everything else must come back unchanged.
    const bool comparable = parsed->mic_max_gain_db == parsed->mic_max_gain_db;
    const auto again = vesk::app::config_from_json(vesk::app::config_to_json(*parsed));
    if (!again || (comparable && *again != *parsed)) {
        std::abort();
    }
    const auto from_file = vesk::app::parse_config_text(vesk::app::render_config(*parsed));
    if (!from_file || (comparable && *from_file != *parsed)) {
        std::abort();
    }
    return 0;
}
