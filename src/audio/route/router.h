#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "audio/audio_error.h"
#include "audio/route/route_record.h"
#include "audio/route_targets.h"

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

}  // namespace vesk::audio
