#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::engines {

// "HTTP 401 Unauthorized: <body>": why a server declined the WebSocket upgrade, with every key the request
// carried (a "Bearer " value's key alone too) masked in the body before it is cut to a short length.
std::string handshake_refusal_text(int status, std::string_view reason, std::string body,
                                   const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace vesk::engines
