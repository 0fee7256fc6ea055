// Arbitrary bytes (mostly not valid UTF-8) as an engine's error text: classifying must never crash, always
// give a known category, and let the first keyword of the table win whatever else the text holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.h"
#include "engines/router/failure_category.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vesk::engines::FailureCategory;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const FailureCategory category = vesk::engines::classify_failure(text);
    if (static_cast<unsigned>(category) > static_cast<unsigned>(FailureCategory::Network) ||
        vesk::engines::label(category).empty()) {
        std::abort();
    }
    if (vesk::text::to_lower(text).find("insufficient_quota") != std::string::npos &&
        category != FailureCategory::NoCredit) {
        std::abort();
    }
    return 0;
}
