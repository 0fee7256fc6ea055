#pragma once

#include <string>
#include <string_view>
#include <vector>

// Text helpers shared by every module. Texts are UTF-8; invalid sequences are passed through unchanged.
namespace vesk::text {

// True for the code points Unicode calls White_Space.
bool is_unicode_space(char32_t c);

// Removes leading and trailing Unicode white space.
std::string_view trim(std::string_view s);

// Unicode lower-casing (simple case mapping of every code point, as in "NÃO" -> "não").
std::string to_lower(std::string_view s);

// Trimmed and lower-cased: how every text setting is read.
std::string trim_lower(std::string_view s);

// Splits at Unicode white space, drops empty pieces and joins them with single spaces.
std::string normalize_whitespace(std::string_view s);

bool is_valid_utf8(std::string_view s);

// Replaces every occurrence of `placeholder` with `value` (never inside a value already put in).
void replace_all(std::string& text, std::string_view placeholder, std::string_view value);

// Decodes one code point at s[i], advancing i. Invalid bytes decode as themselves (one byte each) with
// `valid` set to false.
char32_t decode_utf8(std::string_view s, std::size_t& i, bool& valid);
void append_utf8(std::string& out, char32_t c);

}  // namespace vesk::text
