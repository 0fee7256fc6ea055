#pragma once

#include <string>
#include <string_view>

namespace vesk::engines {

// Where an engine's API key travels, which decides what masking must look for.
enum class KeyPlacement {
    Header,    // in a request header (OpenAI)
    UrlQuery,  // as "key=<key>" in the URL (Gemini)
};

// Hides the key in a text that may hold a request URL, a header or a service reply. With UrlQuery every
// "key=<key>" becomes "key=***" whatever the key's length; then any remaining occurrence of a key of at
// least 8 bytes becomes "***" (shorter keys would mask ordinary words).
std::string mask_secret(std::string_view text, std::string_view key,
                        KeyPlacement placement = KeyPlacement::Header);

}  // namespace vesk::engines
