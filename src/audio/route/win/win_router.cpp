// The routing thread's router on Windows: per-application default devices through the audio policy.

#include "audio/route/policy_router.h"
#include "audio/route/route_thread.h"
#include "audio/route/win/win_audio_policy.h"

namespace vesk::audio {

std::expected<std::unique_ptr<Router>, AudioError> make_system_router(const RouteThreadOptions& options) {
    auto policy = win::open_system_audio_policy();
    if (!policy) {
        return std::unexpected(policy.error());
    }
    return std::make_unique<PolicyRouter>(options.state_path, std::move(*policy));
}

}  // namespace vesk::audio
