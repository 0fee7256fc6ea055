#pragma once

// The system's Unicode case tables, behind text::to_lower.
namespace vesk::text {

// The simple lower-case mapping of one code point (itself when it has none).
char32_t simple_lowercase(char32_t c);

}  // namespace vesk::text
