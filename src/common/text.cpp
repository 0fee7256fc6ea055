/*
 * Walks UTF-8 text one code point at a time to validate, trim, lower-case and normalize it. Every
 * such loop goes through decode_utf8, which moves the index on by at least one byte, so the loops
 * end on malformed input too. Callers must look at `valid` before using the result, since a bad
 * byte comes back as its own value and could pass for a real character.
 */
#include "common/text.h"

#include "common/unicode_case.h"

namespace vesk::text {

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The caller must keep i below s.size(), as s[i] is read unchecked. For "ã" (C3 A3) the lead byte
// gives 3, and (3 << 6) | 0x23 is 0xE3.
char32_t decode_utf8(std::string_view s, std::size_t& i, bool& valid) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    valid = true;
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    // Smallest code point that needs this length; anything lower is an overlong form, such as C0
    // 80 for zero.
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1Fu, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0Fu, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07u, min = 0x10000;
    }
    // Either b0 cannot start a sequence or the text ends before the sequence does.
    if (len == 0 || i + len > s.size()) {
        valid = false;
        ++i;
        return b0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            valid = false;
            // Only the lead byte is skipped, so the byte that broke the sequence is decoded
            // afresh: in E2 41 the "A" survives.
            ++i;
            return b0;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3Fu);
    }
    // Well-formed bits can still be overlong, beyond the last code point, or a UTF-16 surrogate,
    // none of which UTF-8 allows.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        valid = false;
        ++i;
        return b0;
    }
    i += len;
    return cp;
}

// The reverse of decode_utf8, without its range checks: 0xE3 becomes C3 A3.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        bool valid = true;
        decode_utf8(s, i, valid);
        if (!valid) {
            return false;
        }
    }
    return true;
}

std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t next = begin;
        bool valid = true;
        // A stray byte A0 decodes as 0xA0, which counts as a space, so `valid` decides whether it
        // may be trimmed.
        if (!is_unicode_space(decode_utf8(s, next, valid)) || !valid) {
            break;
        }
        begin = next;
    }
    // Scans forward, as decoding does, and keeps the end of the last character that is not a
    // space. Text of spaces alone leaves end at begin, giving an empty view.
    std::size_t end = begin;
    for (std::size_t i = begin; i < s.size();) {
        bool valid = true;
        const char32_t c = decode_utf8(s, i, valid);
        if (!valid || !is_unicode_space(c)) {
            end = i;
        }
    }
    return s.substr(begin, end - begin);
}

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
    }
}

std::string to_lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        bool valid = true;
        const char32_t c = decode_utf8(s, i, valid);
        if (!valid) {
            // Copied as raw bytes: append_utf8 would turn a stray A0 into the two bytes C2 A0.
            out.append(s.substr(start, i - start));
        } else if (c < 0x80) {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        } else if (c == 0x130) {
            // Capital I with dot lowers to "i" plus a combining dot, as full case mapping does.
            out += "i\xCC\x87";
        } else {
            append_utf8(out, simple_lowercase(c));
        }
    }
    return out;
}

std::string trim_lower(std::string_view s) {
    return to_lower(trim(s));
}

std::string normalize_whitespace(std::string_view s) {
    std::string out;
    std::size_t piece_start = 0;
    bool in_piece = false;
    // Ends the open piece, if there is one, and puts a space before it unless it is the first. In
    // "a  b" the first space writes "a", the second finds nothing open, and the last flush adds "
    // b".
    const auto flush = [&](std::size_t end) {
        if (in_piece) {
            if (!out.empty()) {
                out += ' ';
            }
            out.append(s.substr(piece_start, end - piece_start));
            in_piece = false;
        }
    };
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        bool valid = true;
        const char32_t c = decode_utf8(s, i, valid);
        if (valid && is_unicode_space(c)) {
            flush(start);
        } else if (!in_piece) {
            in_piece = true;
            piece_start = start;
        }
    }
    flush(s.size());
    return out;
}

}  // namespace vesk::text
