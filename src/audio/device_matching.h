#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "audio/audio_error.h"
#include "audio/device_info.h"
#include "audio/route_targets.h"

namespace vesk::audio {

// "default", "padrão" or "padrao" in any letter case, with nothing around it.
bool is_default_keyword(std::string_view query);

// Picks the device a user's query names among the listed devices of one kind: the default device for a
// default keyword; else an exact id or a whole name (ignoring case); else the only name containing the
// query (ignoring case).
std::expected<DeviceInfo, AudioError> resolve_in(std::span<const DeviceInfo> devices, DeviceKind kind,
                                                 std::string_view query);

// True when the playback device is the render end of a virtual cable whose capture end is the capture
// device ("X Input (...)" pairs with "X Output (...)").
bool is_other_end_of_same_cable(const DeviceInfo& playback, const DeviceInfo& capture);

// The devices a call program should use: the capture end of the cable named by output, and the render end
// of the cable named by remote. Fails only when output does not resolve.
std::expected<RouteTargets, AudioError> route_targets_in(std::span<const DeviceInfo> playback_devices,
                                                         std::span<const DeviceInfo> capture_devices,
                                                         std::string_view output_query,
                                                         std::string_view remote_query);

}  // namespace vesk::audio
