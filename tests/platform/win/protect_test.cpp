#include "platform/protect.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk::platform {
namespace {

// The key store and the session file are DPAPI's own output, nothing around it: another program of the
// user (or a later version of ours) reads them with CryptUnprotectData alone.
TEST(Dpapi, RoundTripOfTheBareBlob) {
    for (const std::string plain :
         {std::string("{\"GEMINI_API_KEY\":\"chave-ç\",\"OPENAI_API_KEY\":\"sk-1\"}"), std::string("a\0b", 3),
          std::string(100000, 'x'), std::string()}) {
        const auto sealed = protect(plain);
        ASSERT_TRUE(sealed) << sealed.error();
        if (plain.size() >= 8) {
            EXPECT_EQ(sealed->find(plain.substr(0, 8)), std::string::npos) << "the plain text shows through";
        }
        // A DPAPI blob: version 1, then the provider's GUID df9d8cd0-1501-11d1-8c7a-00c04fc297eb.
        ASSERT_GE(sealed->size(), 20u);
        EXPECT_EQ(sealed->substr(0, 20),
                  std::string("\x01\x00\x00\x00\xd0\x8c\x9d\xdf\x01\x15\xd1\x11\x8c\x7a"
                              "\x00\xc0\x4f\xc2\x97\xeb",
                              20));
        const auto opened = unprotect(*sealed);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, plain);
    }
    EXPECT_NE(protect("mesmo texto").value(), protect("mesmo texto").value())
        << "every blob has its own salt";
}

// A damaged, cut, foreign or empty file counts as absent, never as garbage keys.
TEST(Dpapi, DamagedOrForeignDataDoesNotOpen) {
    const std::string sealed = protect("{\"OPENAI_API_KEY\":\"sk-1\"}").value();
    struct Case {
        const char* what;
        std::string data;
    };
    std::string flipped_middle = sealed;
    flipped_middle[sealed.size() / 2] = static_cast<char>(flipped_middle[sealed.size() / 2] ^ 0x01);
    std::string flipped_last = sealed;
    flipped_last.back() = static_cast<char>(flipped_last.back() ^ 0x80);
    const Case cases[] = {
        {"flipped in the middle", flipped_middle},
        {"flipped in the signature", flipped_last},
        {"cut short", sealed.substr(0, sealed.size() - 10)},
        {"header only", sealed.substr(0, 20)},
        {"empty", ""},
        {"plain JSON", "{\"OPENAI_API_KEY\":\"sk-1\"}"},
        {"the Linux sealed form", std::string("VSK1") + std::string(60, '\x5a')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unprotect(c.data), std::nullopt) << c.what;
    }
}

}  // namespace
}  // namespace vesk::platform
