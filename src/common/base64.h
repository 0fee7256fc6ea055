#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Base64 of RFC 4648. The standard alphabet is padded with "="; the URL-safe one (login values) is not.
// Decoding is strict: only the canonical text of some byte string decodes (right alphabet, right padding,
// unused bits zero, no white space).
namespace vesk::base64 {

enum class Alphabet { Standard, UrlSafe };

std::string encode(std::span<const std::uint8_t> bytes, Alphabet alphabet = Alphabet::Standard);
std::string encode(std::string_view bytes, Alphabet alphabet = Alphabet::Standard);

std::optional<std::vector<std::uint8_t>> decode(std::string_view text,
                                                Alphabet alphabet = Alphabet::Standard);

}  // namespace vesk::base64
