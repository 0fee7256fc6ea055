#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_error.h"
#include "audio/route/router.h"
#include "audio/route/routing_server.h"
#include "audio/route_targets.h"
#include "common/app_log.h"

namespace vesk::audio {

struct RouteThreadOptions {
    std::vector<std::string> route_apps;  // as configured
    RouteTargets targets;
    std::filesystem::path state_path;  // "routing.state" beside the configuration
    AppLogPtr log;
    std::chrono::milliseconds tick{3000};
    // Makes the router on the routing thread: the system's (make_system_router) unless a test gives its own.
    std::function<std::expected<std::unique_ptr<Router>, AudioError>()> router;

    // The sound server's router (Linux).
    // Opens the connection to the sound server; the system's server unless a test gives its own.
    std::function<std::expected<std::unique_ptr<RoutingServer>, AudioError>()> connect;
    // How long one wait for the server's news lasts: the longest a stop waits to be seen.
    std::chrono::milliseconds wait_slice{100};
    std::uint32_t own_pid = 0;  // 0: this process
    // After the undo, how long the streams moved back are watched in case the server returns them.
    std::chrono::milliseconds settle{1000};
};

// The routing thread's whole life: make the router, undo what an earlier run left, route the named programs
// until the stop is asked, then put them back. Every outcome is a log line; nothing here stops the
// translation.
void run_routing(const RouteThreadOptions& options, const std::stop_token& stop);

// Runs run_routing on the thread "vesk-route" from construction until stop() (or destruction).
class RouteThread {
  public:
    explicit RouteThread(RouteThreadOptions options);
    ~RouteThread();
    RouteThread(const RouteThread&) = delete;
    RouteThread& operator=(const RouteThread&) = delete;

    // Asks the thread to stop and waits for it: the call programs are back where they were on return.
    void stop();

  private:
    RouteThreadOptions options_;
    std::jthread thread_;
};

// This system's router, with the options' connection or state file.
std::expected<std::unique_ptr<Router>, AudioError> make_system_router(const RouteThreadOptions& options);

// The connection to the system's sound server (Linux).
std::expected<std::unique_ptr<RoutingServer>, AudioError> connect_system_routing_server();

}  // namespace vesk::audio
