#include "common/unicode_case.h"

#include <windows.h>

namespace vesk::text {

char32_t simple_lowercase(char32_t c) {
    // The compatibility signs whose lowercase Unicode gives as a plain letter; Wine's table leaves them.
    if (c == 0x212A) {
        return U'k';  // KELVIN SIGN
    }
    if (c == 0x212B) {
        return 0xE5;  // ANGSTROM SIGN -> å
    }
    // The invariant locale's linguistic-free mapping, one code point at a time (as UTF-16, a surrogate pair
    // above U+FFFF). A mapping that changes the length is not a simple one: the code point stays.
    wchar_t in[2] = {};
    int length = 1;
    if (c >= 0x10000 && c <= 0x10FFFF) {
        in[0] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
        in[1] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        length = 2;
    } else if (c < 0xD800 || (c > 0xDFFF && c < 0x10000)) {
        in[0] = static_cast<wchar_t>(c);
    } else {
        return c;
    }
    wchar_t out[4] = {};
    const int n =
        ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, length, out, 4, nullptr, nullptr, 0);
    if (n == 1 && length == 1) {
        return static_cast<char32_t>(out[0]);
    }
    if (n == 2 && length == 2 && out[0] >= 0xD800 && out[0] <= 0xDBFF) {
        return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) +
               (static_cast<char32_t>(out[1]) - 0xDC00);
    }
    return c;
}

}  // namespace vesk::text
