/*
 * Puts encode and decode through tables of cases in both alphabets. The first table pairs bytes
 * with their exact text and must hold in both directions. The second holds text that breaks one
 * rule each, which decode must answer with an empty optional rather than a best effort. A last
 * test runs longer byte sequences through both functions without fixed text. The tables share the
 * helpers that turn an alphabet and a case's words into a test name, so those words have to stay
 * distinct within an alphabet.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace vesk::base64 {
namespace {

// The braces still pick string's iterator-range constructor, because iterators don't convert to
// char.
std::string as_text(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// "non-zero unused bits (2 chars)" -> "NonZeroUnusedBits2Chars": a case's words as its test name.
std::string camel_name(std::string_view words) {
    // GoogleTest accepts only letters, digits and underscores in a parameter's name, so other
    // characters are dropped and merely start a new word.
    std::string name;
    bool upper = true;
    for (const char c : words) {
        // The cast matters: isalnum and toupper are undefined for a negative char, which a
        // non-ASCII byte can be.
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
            upper = true;
            continue;
        }
        // A digit passes through toupper unchanged and still ends the word start. Capitals inside
        // a word are kept: "URL-safe characters" gives "URLSafeCharacters".
        name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
    }
    return name;
}

std::string_view alphabet_name(Alphabet alphabet) {
    return alphabet == Alphabet::UrlSafe ? "UrlSafe" : "Standard";
}

// The views point at string literals, which outlive every test. A view built from a plain literal
// stops at its first NUL, so a case with a zero byte must give its length.
struct CodecCase {
    std::string_view name;
    std::string_view bytes;
    std::string_view text;
    Alphabet alphabet;
};

// GoogleTest finds this by argument-dependent lookup when it describes a case. It shows the text
// because the bytes may be unprintable.
void PrintTo(const CodecCase& c, std::ostream* os) {
    *os << alphabet_name(c.alphabet) << " \"" << c.text << '"';
}

class Base64RoundTrip : public ::testing::TestWithParam<CodecCase> {};

TEST_P(Base64RoundTrip, EncodesAndDecodesBack) {
    const auto& c = GetParam();
    EXPECT_EQ(encode(c.bytes, c.alphabet), c.text);
    const auto decoded = decode(c.text, c.alphabet);
    // Stops here on failure, since the next line dereferences the optional.
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(as_text(*decoded), c.bytes);
}

// The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, the two symbols in which the
// alphabets differ. With fb ff alone the values are 62, 63, 60, giving "-_8" with no padding in
// the URL-safe form.
INSTANTIATE_TEST_SUITE_P(
    Vectors, Base64RoundTrip,
    ::testing::Values(CodecCase{"empty", "", "", Alphabet::Standard},
                      CodecCase{"one byte", "f", "Zg==", Alphabet::Standard},
                      CodecCase{"two bytes", "fo", "Zm8=", Alphabet::Standard},
                      CodecCase{"three bytes", "foo", "Zm9v", Alphabet::Standard},
                      CodecCase{"four bytes", "foob", "Zm9vYg==", Alphabet::Standard},
                      CodecCase{"five bytes", "fooba", "Zm9vYmE=", Alphabet::Standard},
                      CodecCase{"six bytes", "foobar", "Zm9vYmFy", Alphabet::Standard},
                      CodecCase{"last two symbols", "\xfb\xff\xbf", "+/+/", Alphabet::Standard},
                      CodecCase{"last two symbols", "\xfb\xff\xbf", "-_-_", Alphabet::UrlSafe},
                      CodecCase{"two bytes unpadded", "\xfb\xff", "-_8", Alphabet::UrlSafe},
                      CodecCase{"one byte unpadded", "f", "Zg", Alphabet::UrlSafe},
                      CodecCase{"empty", "", "", Alphabet::UrlSafe}),
    [](const auto& param_info) {
        // The alphabet comes first because "empty" and "last two symbols" occur under both, and
        // GoogleTest refuses duplicate names.
        return std::string(alphabet_name(param_info.param.alphabet)) + camel_name(param_info.param.name);
    });

// The reason serves as failure message and, through camel_name, as test name.
struct RejectCase {
    std::string_view text;
    Alphabet alphabet;
    std::string_view why;
};

void PrintTo(const RejectCase& c, std::ostream* os) {
    *os << alphabet_name(c.alphabet) << ", " << c.why;
}

class Base64Rejects : public ::testing::TestWithParam<RejectCase> {};

TEST_P(Base64Rejects, NonCanonicalTextDoesNotDecode) {
    EXPECT_FALSE(decode(GetParam().text, GetParam().alphabet).has_value()) << GetParam().why;
}

// In "Zh==" the h is 33, or 100001; only its top two bits belong to the byte, so the low four must
// be zero, as in "Zg==". In "Zm9=" the 9 is 61, whose low two bits are 01. The NUL case gives its
// length explicitly, or the view would end at "Zg" and merely repeat the missing-padding case.
INSTANTIATE_TEST_SUITE_P(
    Cases, Base64Rejects,
    ::testing::Values(RejectCase{"Zg", Alphabet::Standard, "missing padding"},
                      RejectCase{"Zg=", Alphabet::Standard, "short padding"},
                      RejectCase{"Zg===", Alphabet::Standard, "extra padding"},
                      RejectCase{"Z===", Alphabet::Standard, "three pad characters"},
                      RejectCase{"====", Alphabet::Standard, "padding only"},
                      RejectCase{"Zh==", Alphabet::Standard, "non-zero unused bits (2 chars)"},
                      RejectCase{"Zm9=", Alphabet::Standard, "non-zero unused bits (3 chars)"},
                      RejectCase{"Zg==Zg==", Alphabet::Standard, "padding in the middle"},
                      RejectCase{"Zm=v", Alphabet::Standard, "pad inside a quantum"},
                      RejectCase{"Zm9v\n", Alphabet::Standard, "line break"},
                      RejectCase{"Zm 9v", Alphabet::Standard, "space"},
                      RejectCase{"Zm9v====", Alphabet::Standard, "a whole quantum of padding"},
                      RejectCase{"-_-_", Alphabet::Standard, "URL-safe characters"},
                      RejectCase{"+/+/", Alphabet::UrlSafe, "standard characters"},
                      RejectCase{"Zg==", Alphabet::UrlSafe, "padding in the URL-safe form"},
                      RejectCase{"Z", Alphabet::UrlSafe, "one character cannot hold a byte"},
                      RejectCase{"Zh", Alphabet::UrlSafe, "non-zero unused bits"},
                      RejectCase{std::string_view("Zg\0=", 4), Alphabet::Standard, "NUL byte"},
                      RejectCase{"Zm9v\xC3\xA9", Alphabet::Standard, "non-ASCII"}),
    [](const auto& param_info) {
        return std::string(alphabet_name(param_info.param.alphabet)) + camel_name(param_info.param.why);
    });

TEST(Base64Test, EveryByteValueSurvivesBothAlphabets) {
    std::vector<std::uint8_t> all(256);
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i] = static_cast<std::uint8_t>(i);
    }
    // The lengths are 0, 85, 170 and 255, which leave 0, 1, 2 and 0 bytes over after whole groups
    // of three, so each kind of ending is met.
    for (std::size_t len = 0; len <= all.size(); len += 85) {
        const std::span<const std::uint8_t> bytes(all.data(), len);
        for (const auto alphabet : {Alphabet::Standard, Alphabet::UrlSafe}) {
            const auto decoded = decode(encode(bytes, alphabet), alphabet);
            ASSERT_TRUE(decoded.has_value());
            // With both end iterators given, std::equal also fails on a difference in length.
            EXPECT_TRUE(std::equal(decoded->begin(), decoded->end(), bytes.begin(), bytes.end()));
        }
    }
}

}  // namespace
}  // namespace vesk::base64
