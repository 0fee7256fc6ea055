#pragma once

// The Unicode character classes phrase texts are compared by: ICU's on Linux, a table of the same rule and
// the system's case mapping on Windows.
namespace vesk::pipeline {

// A Unicode letter (Alphabetic) or number (Nd, Nl, No).
bool is_letter_or_number(char32_t c);
// The simple lower-case mapping, the first character of the full one (U+0130 lowers to "i").
char32_t phrase_lowercase(char32_t c);

}  // namespace vesk::pipeline
