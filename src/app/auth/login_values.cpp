/*
 * Builds the one-time values of a login: two random strings, and a challenge derived from the
 * first.
 */
#include "app/auth/login_values.h"

#include "common/base64.h"
#include "common/secure_random.h"
#include "common/sha256.h"

namespace vesk::app {

std::string pkce_challenge(const std::string& verifier) {
    // The hash covers the verifier's Base64 text, not the 32 raw bytes, because PKCE's S256 is
    // defined over the text.
    const auto digest = Sha256::digest(verifier);
    return base64::encode(std::span<const std::uint8_t>(digest), base64::Alphabet::UrlSafe);
}

LoginValues make_login_values() {
    LoginValues values;
    values.verifier = base64::encode(std::span<const std::uint8_t>(secure_random_bytes(32)), base64::Alphabet::UrlSafe);
    values.challenge = pkce_challenge(values.verifier);
    values.state = base64::encode(std::span<const std::uint8_t>(secure_random_bytes(16)), base64::Alphabet::UrlSafe);
    return values;
}

}  // namespace vesk::app
