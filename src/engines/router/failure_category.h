#pragma once

#include <cstdint>
#include <string_view>

namespace vesk::engines {

// Why an engine failed, as far as choosing the next engine is concerned. The first three put the engine
// into a cooldown (see EngineHealth).
enum class FailureCategory : std::uint8_t { NoCredit, InvalidKey, RateLimited, Refused, Network };

// "sem crédito", "chave inválida", "limite de uso", "pedido recusado", "falha de rede".
std::string_view label(FailureCategory category);

// Classifies an error text (an open failure's display text or a session's Error text) by the first known
// keyword it contains, after full Unicode lower-casing; Network when none matches. Any byte sequence is
// accepted: invalid UTF-8 is compared as it is.
FailureCategory classify_failure(std::string_view text);

}  // namespace vesk::engines
