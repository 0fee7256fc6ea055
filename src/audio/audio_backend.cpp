/*
 * Answers device queries for any backend by fetching fresh lists through the virtual
 * list_devices() and leaving the choice to the matching functions, so backends share one set of
 * rules.
 */
#include "audio/audio_backend.h"

#include "audio/device_matching.h"

namespace vesk::audio {

std::expected<DeviceInfo, AudioError> AudioBackend::resolve(DeviceKind kind, std::string_view query) {
    auto devices = list_devices(kind);
    if (!devices) {
        return std::unexpected(devices.error());
    }
    return resolve_in(*devices, kind, query);
}

std::expected<RouteTargets, AudioError> AudioBackend::route_targets(std::string_view output_query,
                                                                    std::string_view remote_query) {
    auto playback = list_devices(DeviceKind::Playback);
    if (!playback) {
        return std::unexpected(playback.error());
    }
    // A capture listing failure only costs the targets that need it; the output itself resolved.
    auto capture = list_devices(DeviceKind::Capture);
    // Stands in for the failed list: both targets then stay unset, but an output_query that
    // matches nothing is still an error.
    const std::vector<DeviceInfo> none;
    return route_targets_in(*playback, capture ? *capture : none, output_query, remote_query);
}

}  // namespace vesk::audio
