#include "common/text.h"

#include <gtest/gtest.h>

namespace vesk::text {
namespace {

struct TrimCase {
    std::string_view input;
    std::string_view expected;
};

class TrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, RemovesUnicodeSpaceAtBothEnds) {
    EXPECT_EQ(trim(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, TrimTest,
                         ::testing::Values(TrimCase{"", ""}, TrimCase{"   ", ""}, TrimCase{" a b ", "a b"},
                                           TrimCase{"\t\r\nx\n", "x"},
                                           TrimCase{"\xC2\xA0"
                                                    "fone\xE3\x80\x80",
                                                    "fone"},  // NBSP, ideographic
                                           TrimCase{"\xE2\x80\x8B"
                                                    "a",
                                                    "\xE2\x80\x8B"
                                                    "a"}  // zero-width is not space
                                           ));

struct LowerCase {
    std::string_view input;
    std::string_view expected;
};

class LowerTest : public ::testing::TestWithParam<LowerCase> {};

TEST_P(LowerTest, LowersEveryScript) {
    EXPECT_EQ(to_lower(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, LowerTest,
                         ::testing::Values(LowerCase{"CUT", "cut"}, LowerCase{"NÃO", "não"},
                                           LowerCase{"PADRÃO", "padrão"}, LowerCase{"ΣΑΣ", "σασ"},
                                           LowerCase{"ПРИВЕТ", "привет"}, LowerCase{"İ", "i\xCC\x87"},
                                           LowerCase{"a\xFF"
                                                     "B",
                                                     "a\xFF"
                                                     "b"}  // invalid byte kept
                                           ));

TEST(NormalizeWhitespace, CollapsesRunsAndDropsEnds) {
    EXPECT_EQ(normalize_whitespace("  olá \n\t mundo\xC2\xA0 !  "), "olá mundo !");
    EXPECT_EQ(normalize_whitespace(" \n "), "");
}

TEST(Utf8, ValidityChecks) {
    EXPECT_TRUE(is_valid_utf8("ação 中文 🙂"));
    EXPECT_FALSE(is_valid_utf8("\xC3"));          // truncated
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
}

}  // namespace
}  // namespace vesk::text
