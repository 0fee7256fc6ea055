/*
 * Checks encryption at two levels: seal and open_sealed with a key the test supplies, and protect
 * and unprotect with a key kept in the Secret Service under the name in the options. Reading gives
 * no value when the key or data does not fit, while protect returns an error text. The keyring
 * tests start a private keyring first, and the last test needs a process where that has not
 * happened.
 */
#include "platform/protect.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/linux/sealed_box.h"
#include "support/private_keyring.h"

namespace vesk::platform {
namespace {

// Different fill values give different keys, which is all the wrong-key checks need.
SealKey key_of(std::uint8_t fill) {
    SealKey key{};
    key.fill(fill);
    return key;
}

TEST(SealedBox, OpensOnlyWhatItSealedWithTheSameKey) {
    const SealKey key = key_of(7);
    // The sizes include nothing at all: the empty text seals to exactly kSealOverhead bytes.
    for (const std::string& plain : {std::string(), std::string("x"), std::string(5000, 'k')}) {
        const auto sealed = seal(plain, key);
        ASSERT_TRUE(sealed);
        EXPECT_EQ(sealed->size(), plain.size() + kSealOverhead);
        // Compares an optional with a string, so a failed open does not pass for the empty text.
        EXPECT_EQ(open_sealed(*sealed, key), plain);
        EXPECT_FALSE(open_sealed(*sealed, key_of(8)));
    }
    // Two seals of the same text differ (fresh nonce), and neither holds the text.
    const std::string secret = "sk-segredo-que-nao-pode-aparecer";
    const auto a = seal(secret, key);
    const auto b = seal(secret, key);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(a->find(secret), std::string::npos);
}

TEST(SealedBox, AnyChangedOrMissingByteCountsAsAbsent) {
    const SealKey key = key_of(1);
    const auto sealed = seal("{\"OPENAI_API_KEY\":\"sk\"}", key);
    ASSERT_TRUE(sealed);
    // Every byte: magic, version, nonce, ciphertext and tag.
    for (std::size_t i = 0; i < sealed->size(); ++i) {
        std::string changed = *sealed;
        // Flipping one bit guarantees that the byte really differs from the original, whatever its
        // value.
        changed[i] = static_cast<char>(changed[i] ^ 0x01);
        EXPECT_FALSE(open_sealed(changed, key)) << "byte " << i;
    }
    EXPECT_FALSE(open_sealed(sealed->substr(0, sealed->size() - 1), key));
    // One byte too short to hold even an empty text, so there is no complete seal to check.
    EXPECT_FALSE(open_sealed(sealed->substr(0, kSealOverhead - 1), key));
    EXPECT_FALSE(open_sealed("", key));
    EXPECT_FALSE(open_sealed(*sealed + "x", key));
}

class ProtectWithKeyring : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto error = test::start_private_keyring();
        ASSERT_FALSE(error) << *error;
    }
};

TEST_F(ProtectWithKeyring, RoundTripThroughTheSecretService) {
    const ProtectOptions options{"teste-ida-e-volta"};
    const std::string plain = "tok-123|ref-456|1700000000";
    const auto sealed = protect(plain, options);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(sealed->find("tok-123"), std::string::npos);
    EXPECT_EQ(sealed->find("ref-456"), std::string::npos);
    EXPECT_EQ(unprotect(*sealed, options), plain);
    // The same item's key is used again, not replaced.
    const auto again = protect("outro", options);
    ASSERT_TRUE(again);
    EXPECT_EQ(unprotect(*sealed, options), plain);
    EXPECT_EQ(unprotect(*again, options), "outro");
    EXPECT_FALSE(unprotect(sealed->substr(0, sealed->size() - 1), options));
}

TEST_F(ProtectWithKeyring, DataProtectedUnderAnotherKeyCountsAsAbsent) {
    const auto sealed = protect("segredo", ProtectOptions{"usuario-a"});
    ASSERT_TRUE(sealed) << sealed.error();
    // No item exists for this name yet, so there is no key at all. The later check covers the
    // other reason for failure, a key that exists but differs.
    EXPECT_FALSE(unprotect(*sealed, ProtectOptions{"usuario-b"}));
    // The other item now exists too, with its own key.
    const auto other = protect("segredo", ProtectOptions{"usuario-b"});
    ASSERT_TRUE(other);
    EXPECT_FALSE(unprotect(*other, ProtectOptions{"usuario-a"}));
    EXPECT_EQ(unprotect(*other, ProtectOptions{"usuario-b"}), "segredo");
}

TEST(ProtectWithoutSecretService, ProtectingFailsAndReadingCountsAsAbsent) {
    // GLib shares one session bus connection across the process, so changing the address after a
    // keyring test would have no effect.
    if (test::private_keyring_started()) {
        GTEST_SKIP() << "GLib keeps this process's session bus; run this case alone (ctest does)";
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vesk-test-bus", 1);
    const ProtectOptions options{"sem-servico"};
    const auto sealed = protect("segredo", options);
    ASSERT_FALSE(sealed);
    EXPECT_FALSE(sealed.error().empty());
    // The error text must not carry the plaintext, as it may end up in a log.
    EXPECT_EQ(sealed.error().find("segredo"), std::string::npos);
    // Sealed directly with a made-up key, so there is well-formed data to read although protect
    // cannot produce any here.
    const auto foreign = seal("segredo", key_of(3));
    ASSERT_TRUE(foreign);
    EXPECT_FALSE(unprotect(*foreign, options));
}

}  // namespace
}  // namespace vesk::platform
