#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/protect.h"

namespace vesk::app {

// Files that hold secrets (the key store, the account session): protected for the current user, never
// written in clear.

// The plain text; nothing for a missing, unreadable or foreign file.
std::optional<std::string> read_protected(const std::filesystem::path& file,
                                          const platform::ProtectOptions& protection);

// Protects `plain` (and wipes it) and replaces the file with the result, private to its owner in a private
// folder; the error text says which step failed.
std::expected<void, std::string> write_protected(const std::filesystem::path& file, std::string plain,
                                                 const platform::ProtectOptions& protection);

}  // namespace vesk::app
