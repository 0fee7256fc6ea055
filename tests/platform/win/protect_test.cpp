#include "platform/protect.h"

#include <gtest/gtest.h>

#include <windows.h>
// After windows.h, whose types it uses.
#include <dpapi.h>

#include <string>

namespace vesk::platform {
namespace {

// The key store and the session file are DPAPI's own output, nothing around it: another program of the
// user (or a later version of ours) reads them with CryptUnprotectData alone.
TEST(Dpapi, RoundTripOfTheBareBlob) {
    for (const std::string& plain :
         {std::string("{\"GEMINI_API_KEY\":\"chave-ç\",\"OPENAI_API_KEY\":\"sk-1\"}"), std::string("a\0b", 3),
          std::string(100000, 'x'), std::string()}) {
        const auto sealed = protect(plain);
        ASSERT_TRUE(sealed) << sealed.error();
        if (plain.size() >= 8) {
            EXPECT_EQ(sealed->find(plain.substr(0, 8)), std::string::npos) << "the plain text shows through";
        }
        // Nothing of ours around the blob: the system opens the file's bytes as they are.
        DATA_BLOB in{static_cast<DWORD>(sealed->size()),
                     reinterpret_cast<BYTE*>(const_cast<char*>(sealed->data()))};
        DATA_BLOB out{};
        ASSERT_NE(::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out), 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.pbData), out.cbData), plain);
        ::LocalFree(out.pbData);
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
    // In the encrypted part: Wine, unlike Windows, leaves the blob's header fields unauthenticated.
    std::string flipped_data = sealed;
    flipped_data[sealed.size() - 40] = static_cast<char>(flipped_data[sealed.size() - 40] ^ 0x01);
    std::string flipped_last = sealed;
    flipped_last.back() = static_cast<char>(flipped_last.back() ^ 0x80);
    const Case cases[] = {
        {"flipped in the encrypted data", flipped_data},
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
