#pragma once

#include <expected>
#include <optional>
#include <string>

#include "platform/linux/sealed_box.h"

namespace vesk::platform::linux_backend {

// The protection key lives in the user's Secret Service (GNOME Keyring, KWallet) as one item under the
// program's own schema, "io.falandro.ProtectionKey", told apart by its `name` attribute. Errors are the
// service's own words, for the caller to put in context; they never contain the key.

// The stored key, nothing when there is none, or the error when the service cannot be asked.
std::expected<std::optional<SealKey>, std::string> lookup_secret_service_key(const std::string& name);

// The stored key, or a new random one stored first (on first use).
std::expected<SealKey, std::string> get_or_create_secret_service_key(const std::string& name);

}  // namespace vesk::platform::linux_backend
