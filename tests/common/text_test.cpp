/*
 * Checks the UTF-8 text helpers on byte-exact input and output. Trimming and lower-casing run as
 * tables: a case goes through GetParam() into one EXPECT_EQ, and name_field names the test.
 * Whitespace normalising and UTF-8 validity are checked by direct calls. The tests share no state,
 * so a new trim or lower case is one more table row.
 */
#include "common/text.h"
#include "support/case_name.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vesk::text {
namespace {

struct TrimCase {
    std::string name;
    std::string_view input;
    std::string_view expected;
};

class TrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, RemovesUnicodeSpaceAtBothEnds) {
    EXPECT_EQ(trim(GetParam().input), GetParam().expected);
}

// C2 A0 is U+00A0 and E3 80 80 is U+3000; both are trimmed. E2 80 8B is U+200B, which Unicode does
// not class as white space, so it stays. The literals are split because a hex escape takes in all
// hex digits after it, and the f of "fone" is one.
INSTANTIATE_TEST_SUITE_P(Cases, TrimTest,
                         ::testing::Values(TrimCase{"Empty", "", ""}, TrimCase{"OnlySpaces", "   ", ""},
                                           TrimCase{"InnerSpaceIsKept", " a b ", "a b"},
                                           TrimCase{"TabsAndLineBreaks", "\t\r\nx\n", "x"},
                                           TrimCase{"NoBreakAndIdeographicSpaces",
                                                    "\xC2\xA0"
                                                    "fone\xE3\x80\x80",
                                                    "fone"},
                                           TrimCase{"ZeroWidthSpaceIsNotSpace",
                                                    "\xE2\x80\x8B"
                                                    "a",
                                                    "\xE2\x80\x8B"
                                                    "a"}),
                         vesk::test::name_field);

struct LowerCase {
    std::string name;
    std::string_view input;
    std::string_view expected;
};

class LowerTest : public ::testing::TestWithParam<LowerCase> {};

TEST_P(LowerTest, LowersEveryScript) {
    EXPECT_EQ(to_lower(GetParam().input), GetParam().expected);
}

// The last sigma becomes σ, not the word-final ς, so the mapping ignores context. İ takes two
// bytes and its result three, so the output can outgrow the input. After the stray FF byte, B is
// still lowered.
INSTANTIATE_TEST_SUITE_P(Cases, LowerTest,
                         ::testing::Values(LowerCase{"Ascii", "CUT", "cut"},
                                           LowerCase{"TildeAtTheEnd", "NÃO", "não"},
                                           LowerCase{"TildeInside", "PADRÃO", "padrão"},
                                           LowerCase{"Greek", "ΣΑΣ", "σασ"},
                                           LowerCase{"Cyrillic", "ПРИВЕТ", "привет"},
                                           LowerCase{"DottedCapitalIGrowsACombiningDot", "İ", "i\xCC\x87"},
                                           LowerCase{"InvalidByteIsKept",
                                                     "a\xFF"
                                                     "B",
                                                     "a\xFF"
                                                     "b"}),
                         vesk::test::name_field);

TEST(NormalizeWhitespace, CollapsesRunsAndDropsEnds) {
    // The run of space, line break, tab and space becomes one space, and so does the no-break
    // space with the plain one after it.
    EXPECT_EQ(normalize_whitespace("  olá \n\t mundo\xC2\xA0 !  "), "olá mundo !");
    EXPECT_EQ(normalize_whitespace(" \n "), "");
}

TEST(Utf8, ValidityChecks) {
    EXPECT_TRUE(is_valid_utf8("ação 中文 🙂"));
    EXPECT_FALSE(is_valid_utf8("\xC3"));          // truncated
    // C0 AF would decode to 2F, a slash, which already has a one-byte form.
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
}

}  // namespace
}  // namespace vesk::text
