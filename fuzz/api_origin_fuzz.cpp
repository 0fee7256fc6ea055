// Arbitrary text as a service origin (VESK_OPENAI_BASE, VESK_GEMINI_BASE): a URL it accepts must be one the
// WebSocket client can split, on a wss:// scheme unless the host is this machine, with the fixed path and
// nothing an origin could use to move the key elsewhere.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engines/api_origin.h"
#include "engines/ws_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view origin(reinterpret_cast<const char*>(data), size);
    constexpr std::string_view kPath = "/v1/realtime/translations?model=gpt-realtime-translate";
    const auto url = vesk::engines::websocket_url_for_origin(origin, kPath);
    if (!url) {
        return 0;
    }
    const auto parsed = vesk::engines::parse_ws_url(*url);
    if (!parsed || parsed->target != kPath || parsed->host.empty()) {
        std::abort();
    }
    const std::string host = parsed->host_for_header();
    if (!parsed->tls && !vesk::engines::is_loopback_host(host)) {
        std::abort();
    }
    if (host.find_first_of("@/?# \t") != std::string::npos) {
        std::abort();
    }
    // Whatever the port, it is a number the resolver takes.
    if (parsed->port.empty() || parsed->port.size() > 5 || std::stoul(parsed->port) == 0 ||
        std::stoul(parsed->port) > 65535) {
        std::abort();
    }
    return 0;
}
