#include "audio/route/router.h"

#include <condition_variable>
#include <mutex>

namespace vesk::audio {

void Router::wait_for_tick(std::chrono::steady_clock::time_point until, const std::stop_token& stop,
                           std::span<const std::string> /*names*/, const RouteTargets& /*targets*/,
                           const Report& /*report*/) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_until(lock, stop, until, [] { return false; });
}

}  // namespace vesk::audio
