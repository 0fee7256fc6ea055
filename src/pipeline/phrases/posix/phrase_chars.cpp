/*
 * Answers both character questions from ICU's Unicode data.
 */
#include "pipeline/phrases/phrase_chars.h"

#include <unicode/uchar.h>

namespace vesk::pipeline {

bool is_letter_or_number(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) != 0) {
        return true;
    }
    // Decimal digits are not Alphabetic, so "5" (Nd) and "½" (No) pass only through this category
    // test.
    const auto type = static_cast<UCharCategory>(u_charType(cp));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

char32_t phrase_lowercase(char32_t c) {
    return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

}  // namespace vesk::pipeline
