#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// What the WinHTTP clients (the HTTPS requests here, the WebSocket connection in engines) share: texts for
// WinHTTP's errors and the UTF-16 its calls take. No Windows header here, so users stay free of it.
namespace vesk::http::win {

enum class ErrorClass { Timeout, Connect, Tls, Cancelled, Other };

// A WinHTTP error number (ERROR_WINHTTP_*, or a system one) in words the user can read, in Portuguese.
std::string error_text(std::uint32_t error);
// What a certificate refusal was, from the flags of WINHTTP_CALLBACK_STATUS_SECURE_FAILURE; empty if none
// is known.
std::string secure_failure_text(std::uint32_t flags);
ErrorClass classify(std::uint32_t error);

std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view wide);

}  // namespace vesk::http::win
