#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::http {

// One HTTPS (or loopback HTTP) request. Certificates and host names are always verified; the trusted
// authorities are the system's, or on Linux `SSL_CERT_FILE` / `SSL_CERT_DIR` when the process environment
// (not a `.env` file) names them.
struct Request {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // sent with POST
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // for the whole request
    bool follow_redirects = false;
    // Checked while the transfer runs; once true the request ends with `TransportError::Kind::Cancelled`.
    const std::atomic<bool>* cancel = nullptr;
    // The most body the answer may have (streamed or not), by what the request is for: a server that sends
    // more, or announces more, ends the request as `TransportError::Kind::TooLarge`.
    std::uint64_t max_body_bytes = 16 * 1024 * 1024;
};

struct Response {
    long status = 0;
    std::string body;  // empty for streamed downloads
    std::string content_type;
    // From the Content-Length header, when the server sent one.
    std::optional<std::uint64_t> content_length;
};

// The request never produced an HTTP answer.
struct TransportError {
    enum class Kind { Timeout, Connect, Tls, Cancelled, TooLarge, Other };
    Kind kind = Kind::Other;
    // libcurl's own wording on Linux, ours of WinHTTP's errors on Windows: never request headers or bodies
    std::string message;
};

// Performs the request and returns the whole answer, whatever its status.
std::expected<Response, TransportError> perform(const Request& request);

// Streams the answer's body to `on_data` as it arrives (returning false aborts the transfer as
// Cancelled); `on_start` sees the status and length once the headers are in, before any data.
struct StreamCallbacks {
    std::function<void(const Response& head)> on_start;
    std::function<bool(std::string_view chunk)> on_data;
};
std::expected<Response, TransportError> perform_streaming(const Request& request, const StreamCallbacks& callbacks);

// Percent-encoding of everything but the unreserved characters, for query strings and form bodies.
std::string url_encode(std::string_view text);

}  // namespace vesk::http
