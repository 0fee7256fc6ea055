/*
 * Turns what a user typed into one device and finds the opposite ends of virtual cables.
 * resolve_in() tries a default keyword, then an exact match, then a name fragment, and
 * route_targets_in() builds on it to pair playback and capture devices by name. It works on lists
 * passed in and keeps no state.
 */
#include "audio/device_matching.h"

#include <string>
#include <vector>

#include "common/text.h"

namespace vesk::audio {

bool is_default_keyword(std::string_view query) {
    const std::string q = text::to_lower(query);
    return q == "default" || q == "padrão" || q == "padrao";
}

std::expected<DeviceInfo, AudioError> resolve_in(std::span<const DeviceInfo> devices, DeviceKind kind,
                                                 std::string_view query) {
    if (is_default_keyword(query)) {
        for (const auto& d : devices) {
            if (d.is_default) {
                return d;
            }
        }
        return std::unexpected(AudioError::not_found(kind, std::string(query)));
    }
    const std::string q = text::to_lower(query);
    // Exact matches come before fragments, so "Mic" picks the device of that name even when "Mic
    // 2" exists. Ids are compared as typed, names without regard to case.
    for (const auto& d : devices) {
        if (d.id == query || text::to_lower(d.name) == q) {
            return d;
        }
    }
    std::vector<const DeviceInfo*> matches;
    for (const auto& d : devices) {
        // An empty query is part of every name, so it resolves with a single device and is
        // ambiguous with several.
        if (text::to_lower(d.name).find(q) != std::string::npos) {
            matches.push_back(&d);
        }
    }
    if (matches.size() == 1) {
        return *matches.front();
    }
    if (matches.empty()) {
        return std::unexpected(AudioError::not_found(kind, std::string(query)));
    }
    std::vector<std::string> names;
    names.reserve(matches.size());
    for (const auto* d : matches) {
        names.push_back(d->name);
    }
    return std::unexpected(AudioError::ambiguous(std::string(query), std::move(names)));
}

bool is_other_end_of_same_cable(const DeviceInfo& playback, const DeviceInfo& capture) {
    if (playback.kind != DeviceKind::Playback || capture.kind != DeviceKind::Capture) {
        return false;
    }
    std::string name = text::to_lower(playback.name);
    const auto at = name.find(" input");
    if (at == std::string::npos) {
        return false;
    }
    name.replace(at, 6, " output");
    return name == text::to_lower(capture.name);
}

std::expected<RouteTargets, AudioError> route_targets_in(std::span<const DeviceInfo> playback_devices,
                                                         std::span<const DeviceInfo> capture_devices,
                                                         std::string_view output_query,
                                                         std::string_view remote_query) {
    auto output = resolve_in(playback_devices, DeviceKind::Playback, output_query);
    if (!output) {
        return std::unexpected(output.error());
    }
    RouteTargets targets;
    for (const auto& c : capture_devices) {
        if (is_other_end_of_same_cable(*output, c)) {
            targets.microphone = c.id;
            break;
        }
    }
    if (auto remote = resolve_in(capture_devices, DeviceKind::Capture, remote_query)) {
        for (const auto& p : playback_devices) {
            if (is_other_end_of_same_cable(p, *remote)) {
                targets.speaker = p.id;
                break;
            }
        }
    }
    return targets;
}

}  // namespace vesk::audio
