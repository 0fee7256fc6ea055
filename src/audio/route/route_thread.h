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
#include "audio/route/route_record.h"
#include "audio/route/routing_server.h"
#include "audio/route_targets.h"
#include "common/app_log.h"

namespace vesk::audio {

// What the routing thread drives, made on that thread and used there only: on Linux the sound server's
// streams, on Windows the audio policy's per-application default devices.
class Router {
  public:
    using Report = std::function<void(const std::vector<RoutedProcess>&)>;

    virtual ~Router() = default;

    // Puts back what a run that did not end left routed; how many preferences were put back.
    virtual std::expected<std::size_t, AudioError> undo_leftovers() = 0;
    // Routes the running processes named in `names` that are not routed yet; the ones routed now.
    virtual std::expected<std::vector<RoutedProcess>, AudioError> route_tick(
        std::span<const std::string> names, const RouteTargets& targets) = 0;
    // Waits until `until` or the stop. A router that hears of new streams meanwhile routes them at once and
    // reports what it routed; the default one only waits.
    virtual void wait_for_tick(std::chrono::steady_clock::time_point until, const std::stop_token& stop,
                               std::span<const std::string> names, const RouteTargets& targets,
                               const Report& report);
    // Puts every routed process back; one text per failure, "<executable> (<pid>): <error>".
    virtual std::vector<std::string> restore_all() = 0;
};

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
