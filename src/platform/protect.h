#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

// Data protected for the current user: DPAPI on Windows; on Linux AES-256-GCM with a random 256-bit key
// that the user's Secret Service keeps (see linux/sealed_box.h for the file format). Nothing here ever puts
// the key or the plain data in an error text.
namespace vesk::platform {

struct ProtectOptions {
    // Which Secret Service item holds the key; tests use names of their own.
    std::string key_name = "falandro";
};

// The protected bytes, or the reason protection failed (no Secret Service reachable, a locked keyring the
// user declined to open...), for the caller to show after the platform's word for this service.
std::expected<std::string, std::string> protect(std::string_view plain, const ProtectOptions& options = {});

// The plain data, or nothing: a file that fails authentication, was protected with another key, is of
// another format or version, or cannot be opened because the service is unreachable, counts as absent.
std::optional<std::string> unprotect(std::string_view data, const ProtectOptions& options = {});

}  // namespace vesk::platform
