#pragma once

#include <string>

namespace vesk::app {

// The proof key and state of one login (PKCE with S256), from the system's secure generator, in URL-safe
// Base64 without padding: a 43-character verifier (32 bytes), its SHA-256 challenge (43 characters) and a
// 22-character state (16 bytes).
struct LoginValues {
    std::string verifier;
    std::string challenge;
    std::string state;
};

LoginValues make_login_values();

// The S256 challenge of a verifier.
std::string pkce_challenge(const std::string& verifier);

}  // namespace vesk::app
