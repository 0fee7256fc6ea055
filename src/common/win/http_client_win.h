#pragma once

#include <cstdint>
#include <optional>
#include <string>

// What the WinHTTP clients (the HTTPS requests here, the WebSocket connection in engines) share: texts for
// WinHTTP's errors, in Portuguese, and how they group.
namespace vesk::http::win {

enum class ErrorClass { Timeout, Connect, Tls, Cancelled, Other };

// A WinHTTP error number (ERROR_WINHTTP_*, or a system one) in words the user can read, in Portuguese.
std::string error_text(std::uint32_t error);
// What a certificate refusal was, from the flags of WINHTTP_CALLBACK_STATUS_SECURE_FAILURE; empty if none
// is known.
std::string secure_failure_text(std::uint32_t flags);
ErrorClass classify(std::uint32_t error);

// A header of a request's answer as WinHTTP gives it (`what`: WINHTTP_QUERY_*, the request an HINTERNET);
// nothing when the answer has none.
std::optional<std::wstring> query_header(void* request, std::uint32_t what);

}  // namespace vesk::http::win
