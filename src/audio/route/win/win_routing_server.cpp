// Per-application routing on Windows goes through the audio policy configuration factory, which is not
// written yet: until it is, the routing thread finds the interface unavailable, says so in the log with
// the hint to set the call program by hand, and routes nothing.

#include "audio/route/route_thread.h"

namespace vesk::audio {

std::expected<std::unique_ptr<RoutingServer>, AudioError> connect_system_routing_server() {
    return std::unexpected(AudioError::backend(
        "roteamento por app (fábrica): esta versão do Windows não expõe IAudioPolicyConfigFactory"));
}

}  // namespace vesk::audio
