#pragma once

#include <mmdeviceapi.h>
#include <wrl/client.h>

#include <expected>
#include <string>
#include <vector>

#include "audio/audio_error.h"
#include "audio/device_info.h"

namespace vesk::audio::wasapi {

using Microsoft::WRL::ComPtr;

EDataFlow data_flow(DeviceKind kind);

// The active endpoints of a kind in the order the system enumerates them, the default of the console role
// marked. The calling thread must be in COM.
std::expected<std::vector<DeviceInfo>, AudioError> list_devices(DeviceKind kind);

// The system's device enumerator, or the failure as a backend error naming the step.
std::expected<ComPtr<IMMDeviceEnumerator>, AudioError> device_enumerator();
// The id of the default endpoint of a kind (console role); empty when there is none.
std::wstring default_device_id(IMMDeviceEnumerator& enumerator, DeviceKind kind);

// The active endpoint of a kind with that id; nothing when none is active under it (any more).
std::expected<ComPtr<IMMDevice>, AudioError> find_active_device(IMMDeviceEnumerator& enumerator,
                                                                DeviceKind kind, const std::wstring& id);

// A backend error "<step>: <the system's text>".
AudioError windows_error(const char* step, HRESULT hr);

}  // namespace vesk::audio::wasapi
