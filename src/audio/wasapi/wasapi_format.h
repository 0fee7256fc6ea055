#pragma once

#include <windows.h>

#include <audioclient.h>
#include <mmreg.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "audio/device_info.h"

namespace vesk::audio::wasapi {

// KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, defined here: the toolchain's libraries do not carry it.
inline constexpr GUID kFloatSubFormat{0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// The one format every stream asks for: 48 kHz mono 32-bit float, as WAVE_FORMAT_EXTENSIBLE, which the
// audio engine converts to and from the device's own mix format.
WAVEFORMATEXTENSIBLE stream_format();
// Shared mode, woken by an event, with the engine's conversion and its default resampler.
DWORD stream_flags();

// A duration in the 100-ns units of REFERENCE_TIME.
REFERENCE_TIME to_hns(std::chrono::microseconds d);
std::chrono::microseconds from_hns(REFERENCE_TIME hns);

// How many frames a playback stream keeps queued in the device: the fill duration (the whole buffer when
// it is zero), but at least two of the device's default periods (960 frames when the period is unknown),
// at most the buffer, at least 1.
std::uint32_t render_target_frames(std::chrono::microseconds fill, std::uint32_t buffer_frames,
                                   std::optional<REFERENCE_TIME> default_period);

// Failures that mean the endpoint went away (removed, disabled, its driver or the audio service
// restarted): the session ends and the stream reopens by name.
bool is_device_loss(HRESULT hr);
// Failures that mean the endpoint asked for does not exist (any more).
bool is_not_found(HRESULT hr);
// The system's message for a failure, else the audio client's own name for it, with the code in hex:
// "AUDCLNT_E_DEVICE_INVALIDATED (0x88890004)".
std::string hresult_text(HRESULT hr);

// One endpoint as the listing reports it: its id, friendly name (the id when the name is missing or
// empty), the rate and channels of its shared mix format (0 when there is none) and whether it is the
// default of its data-flow.
DeviceInfo device_record(std::wstring_view id, std::optional<std::wstring_view> friendly_name,
                         const WAVEFORMATEX* mix_format, DeviceKind kind, std::wstring_view default_id);

}  // namespace vesk::audio::wasapi
