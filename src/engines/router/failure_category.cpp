/*
 * Reduces an engine's free-form error text to a category by searching it for known fragments, and
 * gives each category a short Portuguese label. The category decides which cooldown an entry gets,
 * and the label goes into the notice about engines that failed on the way.
 */
#include "engines/router/failure_category.h"

#include <array>
#include <string>
#include <utility>

#include "common/text.h"

namespace vesk::engines {
namespace {

// Walked in order: the first keyword found decides, so "insufficient_quota ... 429" is NoCredit and the
// generic "quota exceeded" only decides when nothing more specific matched.
constexpr std::array<std::pair<std::string_view, FailureCategory>, 26> kKeywords{{
    {"insufficient_quota", FailureCategory::NoCredit},
    {"exceeded your current quota", FailureCategory::NoCredit},
    {"insufficient credit", FailureCategory::NoCredit},
    {"credit balance", FailureCategory::NoCredit},
    {"billing", FailureCategory::NoCredit},
    {"payment required", FailureCategory::NoCredit},
    {"402", FailureCategory::NoCredit},
    {"invalid api key", FailureCategory::InvalidKey},
    {"incorrect api key", FailureCategory::InvalidKey},
    {"api key not valid", FailureCategory::InvalidKey},
    {"api_key_invalid", FailureCategory::InvalidKey},
    {"unauthorized", FailureCategory::InvalidKey},
    {"permission denied", FailureCategory::InvalidKey},
    {"401", FailureCategory::InvalidKey},
    {"403", FailureCategory::InvalidKey},
    {"rate limit", FailureCategory::RateLimited},
    {"too many requests", FailureCategory::RateLimited},
    {"resource_exhausted", FailureCategory::RateLimited},
    {"resource exhausted", FailureCategory::RateLimited},
    {"quota exceeded", FailureCategory::RateLimited},
    {"overloaded", FailureCategory::RateLimited},
    {"capacity", FailureCategory::RateLimited},
    {"429", FailureCategory::RateLimited},
    {"unsupported", FailureCategory::Refused},
    {"not supported", FailureCategory::Refused},
    {"invalid_request", FailureCategory::Refused},
}};

}  // namespace

// The views point at string literals, so callers may keep them for as long as they like.
std::string_view label(FailureCategory category) {
    switch (category) {
        case FailureCategory::NoCredit:
            return "sem crédito";
        case FailureCategory::InvalidKey:
            return "chave inválida";
        case FailureCategory::RateLimited:
            return "limite de uso";
        case FailureCategory::Refused:
            return "pedido recusado";
        case FailureCategory::Network:
            return "falha de rede";
    }
    // Reached only by a value outside the enumerators; it matches the fallback category of
    // classify_failure.
    return "falha de rede";
}

FailureCategory classify_failure(std::string_view text) {
    // The keywords are all lower case, so the text is lowered to match; a keyword added with
    // capitals would not be found.
    const std::string lower = text::to_lower(text);
    // Table order wins over position in the text: "429 too many requests, check billing" is
    // NoCredit, because "billing" stands earlier in the table than either rate-limit keyword.
    for (const auto& [keyword, category] : kKeywords) {
        if (lower.find(keyword) != std::string::npos) {
            return category;
        }
    }
    // Unrecognised text, including an empty one, counts as a network failure, which starts no
    // cooldown and leaves the entry's place in the next order unchanged.
    return FailureCategory::Network;
}

}  // namespace vesk::engines
