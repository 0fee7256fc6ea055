#include "common/unicode_case.h"

#include <locale.h>
#include <clocale>
#include <cwctype>

namespace vesk::text {

namespace {

// glibc's C.UTF-8 locale carries the full Unicode case tables, independently of the process locale.
locale_t utf8_locale() {
    static const locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l != static_cast<locale_t>(nullptr)
                   ? l
                   : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
    }();
    return loc;
}

}  // namespace

char32_t simple_lowercase(char32_t c) {
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8_locale()));
}

}  // namespace vesk::text
