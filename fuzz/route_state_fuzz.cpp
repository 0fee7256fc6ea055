// Arbitrary bytes as a routing state file: every record read has a known flow and fields without tabs or
// line breaks, and writing the records and reading them back keeps them all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "audio/route/route_state_file.h"

namespace {

bool clean(std::string_view field) {
    return field.find('\t') == std::string_view::npos && field.find('\n') == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto records = vesk::audio::parse_route_state(text);
    for (const auto& r : records) {
        if (!clean(r.executable) || !clean(r.routed) ||
            (r.previous && (!clean(*r.previous) || *r.previous == "-")) || r.pid != 0) {
            std::abort();
        }
    }
    if (vesk::audio::parse_route_state(vesk::audio::format_route_state(records)).size() != records.size()) {
        std::abort();
    }
    return 0;
}
