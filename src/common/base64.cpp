/*
 * Turns bytes into Base64 text and back, padded in the standard alphabet and unpadded in the
 * URL-safe one. Encoding packs three bytes into 24 bits and emits four characters of 6 bits;
 * decoding looks each character up in a reverse table and shifts the values through a small bit
 * accumulator. The tables are compile-time constants, so calls share no state that changes.
 */
#include "common/base64.h"

#include <array>

namespace vesk::base64 {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts an alphabet: a character's entry is its 6-bit value ('A' is 0, the last one 63) and
// other bytes stay -1. With 256 entries, a lookup by unsigned byte needs no range check.
constexpr std::array<std::int8_t, 256> reverse_table(std::string_view chars) {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (std::size_t i = 0; i < chars.size(); ++i) {
        table[static_cast<unsigned char>(chars[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}

constexpr auto kStandardReverse = reverse_table(kStandard);
constexpr auto kUrlSafeReverse = reverse_table(kUrlSafe);

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes, Alphabet alphabet) {
    const std::string_view chars = alphabet == Alphabet::Standard ? kStandard : kUrlSafe;
    const bool pad = alphabet == Alphabet::Standard;
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(chars[(v >> 18) & 63]);
        out.push_back(chars[(v >> 12) & 63]);
        out.push_back(chars[(v >> 6) & 63]);
        out.push_back(chars[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    // One byte left fills two characters, the second with four zero bits below: 'M' (0x4D) gives
    // 19 and 16, so "TQ==" or, URL-safe, "TQ".
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        out.push_back(chars[(v >> 18) & 63]);
        out.push_back(chars[(v >> 12) & 63]);
        if (pad) {
            out.append("==");
        }
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out.push_back(chars[(v >> 18) & 63]);
        out.push_back(chars[(v >> 12) & 63]);
        out.push_back(chars[(v >> 6) & 63]);
        if (pad) {
            out.push_back('=');
        }
    }
    return out;
}

std::string encode(std::string_view bytes, Alphabet alphabet) {
    return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), alphabet);
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text, Alphabet alphabet) {
    const auto& reverse = alphabet == Alphabet::Standard ? kStandardReverse : kUrlSafeReverse;
    std::size_t data_len = text.size();
    if (alphabet == Alphabet::Standard) {
        if (text.size() % 4 != 0) {
            return std::nullopt;
        }
        // The length is a non-zero multiple of 4 here, so looking at the last two characters stays
        // in range. A third "=" is left in the data and fails the table lookup.
        if (data_len > 0 && text[data_len - 1] == '=') {
            --data_len;
            if (text[data_len - 1] == '=') {
                --data_len;
            }
        }
    }
    // A single character over carries 6 bits, too few for a byte.
    if (data_len % 4 == 1) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out;
    out.reserve(data_len / 4 * 3 + 2);
    std::uint32_t acc = 0;
    unsigned bits = 0;
    for (std::size_t i = 0; i < data_len; ++i) {
        const std::int8_t v = reverse[static_cast<unsigned char>(text[i])];
        if (v < 0) {
            return std::nullopt;  // outside the alphabet, or "=" before the end
        }
        // Old bits may run off the top of acc, since at most 12 are pending. "TQ" gives 19 * 64 +
        // 16 = 1232 with 12 bits; shifting by 4 yields 77, 'M', and leaves four zero bits.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFFu));
        }
    }
    // Leftover bits (2 or 4) must be zero, or another text would decode to the same bytes.
    if ((acc & ((1u << bits) - 1u)) != 0) {
        return std::nullopt;
    }
    return out;
}

}  // namespace vesk::base64
