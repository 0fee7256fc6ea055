// The routing thread's router on Linux: the sound server's streams, through AppRouter.

#include <algorithm>

#include "audio/route/app_router.h"
#include "audio/route/route_thread.h"
#include "platform/process.h"

namespace vesk::audio {
namespace {

// Adapts AppRouter to the Router interface. Routing, undoing and restoring are passed straight
// through; what it adds is the wait between ticks, which listens to the server instead of
// sleeping.
class PulseRouter final : public Router {
  public:
    // An own_pid of 0 in the options stands for the current process, whose streams AppRouter must
    // never move.
    PulseRouter(const RouteThreadOptions& options, std::unique_ptr<RoutingServer> server)
        : router_(options.state_path, std::move(server),
                  options.own_pid != 0 ? options.own_pid
                                       : static_cast<std::uint32_t>(platform::current_process_id()),
                  options.settle),
          wait_slice_(options.wait_slice) {}

    std::expected<std::size_t, AudioError> undo_leftovers() override { return router_.undo_leftovers(); }

    std::expected<std::vector<RoutedProcess>, AudioError> route_tick(std::span<const std::string> names,
                                                                     const RouteTargets& targets) override {
        return router_.route_tick(names, targets);
    }

    // Between ticks, the streams a routed program opens are routed as soon as the server tells.
    void wait_for_tick(std::chrono::steady_clock::time_point until, const std::stop_token& stop,
                       std::span<const std::string> names, const RouteTargets& targets,
                       const Report& report) override {
        while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            // Waits in slices so that a stop request is noticed between them: with 250 ms left and
            // a slice of 100 ms, the waits are at most 100, 100 and about 50 ms. The lower bound
            // covers a remainder under a millisecond, which the cast truncates to 0, and a
            // deadline that passes after the loop test. std::clamp requires the slice to be at
            // least 1 ms.
            const auto events = router_.server().wait_for_streams(
                std::clamp(left, std::chrono::milliseconds(1), wait_slice_));
            if (!events.empty()) {
                report(router_.route_new_streams(events, names, targets));
            }
        }
    }

    std::vector<std::string> restore_all() override { return router_.restore_all(); }

  private:
    AppRouter router_;
    std::chrono::milliseconds wait_slice_;
};

}  // namespace

// A connect function in the options replaces the system connection. A failed connection is
// returned as it is, and no router is built.
std::expected<std::unique_ptr<Router>, AudioError> make_system_router(const RouteThreadOptions& options) {
    auto server = options.connect ? options.connect() : connect_system_routing_server();
    if (!server) {
        return std::unexpected(server.error());
    }
    return std::make_unique<PulseRouter>(options, std::move(*server));
}

}  // namespace vesk::audio
