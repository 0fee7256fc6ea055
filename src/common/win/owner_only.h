#pragma once

// The Windows form of 0600/0700: a protected DACL that lets the current user only, so nothing is inherited
// from a folder others may read.

#include <windows.h>

#include <expected>
#include <system_error>

namespace vesk::win {

// Attributes for CreateFileW/CreateDirectoryW that make the new object the current user's only; null when
// the user's identity cannot be read (the caller then fails rather than creating an open file).
const SECURITY_ATTRIBUTES* owner_only_attributes();

// Closes an existing object (opened with WRITE_DAC) to everyone but the current user.
std::expected<void, std::error_code> make_owner_only(HANDLE handle);

}  // namespace vesk::win
