/*
 * Checks the SHA-256 class against known digests and the secure random source for length and
 * variety. Each digest is computed twice, in one update and in many, because the result must not
 * depend on how the input was cut.
 */
#include "common/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "common/secure_random.h"

namespace vesk {
namespace {

// Downloads are verified against published digests: the known answers of FIPS 180-2, whole and fed in
// uneven pieces the way chunks arrive.
TEST(Sha256, KnownDigestsWholeAndInPieces) {
    struct Case {
        std::string input;
        const char* hex;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        Sha256 whole;
        whole.update(c.input);
        EXPECT_EQ(whole.finish_hex(), c.hex) << c.input.size();

        Sha256 pieces;
        // Steps grow as 1, 4, 13, 40, so cuts fall at irregular offsets; substr shortens the last
        // piece. Empty input never enters the loop, which also tests finishing without any update.
        for (std::size_t at = 0, step = 1; at < c.input.size(); at += step, step = step * 3 + 1) {
            pieces.update(std::string_view(c.input).substr(at, step));
        }
        EXPECT_EQ(pieces.finish_hex(), c.hex) << c.input.size();
    }
    const auto digest = Sha256::digest("abc");
    EXPECT_EQ(digest[0], 0xBA);
    EXPECT_EQ(digest[31], 0xAD);
}

TEST(SecureRandom, GivesTheCountAskedForAndNoRepeats) {
    EXPECT_TRUE(secure_random_bytes(0).empty());
    const auto a = secure_random_bytes(32);
    const auto b = secure_random_bytes(32);
    ASSERT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    // A buffer that was sized but never filled would be all zeros.
    EXPECT_NE(a, std::vector<std::uint8_t>(32, 0));
}

}  // namespace
}  // namespace vesk
