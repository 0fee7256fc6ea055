#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vesk::app {

// The account service's built-in address; FALANDRO_ACCOUNT_BASE (from the real environment only, never a
// `.env` file: it decides where the session tokens go) replaces it.
inline constexpr std::string_view kDefaultAccountBase = "https://conta.falandro.app";

// The base URL for sign-in and updates: the variable's value with trailing "/" removed, checked like the
// service origins (https, plain http only for this computer, no path, user or query), or the built-in
// address. A value that fails the check is "FALANDRO_ACCOUNT_BASE inválida: <motivo>".
std::expected<std::string, std::string> account_base();
std::expected<std::string, std::string> account_base_from(std::string_view value);

}  // namespace vesk::app
