#pragma once

#include <chrono>
#include <expected>
#include <vector>

#include "audio/audio_error.h"
#include "audio/device_info.h"
#include "audio/pulse/pulse_connection.h"

namespace vesk::audio::pulse {

// The sinks (Playback) or sources (Capture, monitors left out) in the server's order: id = name, name =
// description, the device's own rate and channels, default from the server's default sink or source.
std::expected<std::vector<DeviceInfo>, AudioError> list_devices(PulseConnection& connection, DeviceKind kind,
                                                                std::chrono::milliseconds timeout);
// The same on a connection of its own.
std::expected<std::vector<DeviceInfo>, AudioError> list_devices(DeviceKind kind,
                                                                std::chrono::milliseconds timeout);

}  // namespace vesk::audio::pulse
