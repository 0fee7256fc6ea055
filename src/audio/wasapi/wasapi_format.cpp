#include "audio/wasapi/wasapi_format.h"

#include <audioclient.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "audio/audio_format.h"
#include "common/audio_constants.h"
#include "common/win/wide.h"

namespace vesk::audio::wasapi {

using win::to_utf8;

namespace {

constexpr REFERENCE_TIME kHnsPerSecond = 10'000'000;
constexpr std::uint32_t kUnknownPeriodFrames = 960;

struct NamedCode {
    HRESULT code;
    const char* name;
};

// The audio client's codes have no entry in the system's message table.
constexpr std::array kAudioClientCodes{
    NamedCode{AUDCLNT_E_NOT_INITIALIZED, "AUDCLNT_E_NOT_INITIALIZED"},
    NamedCode{AUDCLNT_E_ALREADY_INITIALIZED, "AUDCLNT_E_ALREADY_INITIALIZED"},
    NamedCode{AUDCLNT_E_WRONG_ENDPOINT_TYPE, "AUDCLNT_E_WRONG_ENDPOINT_TYPE"},
    NamedCode{AUDCLNT_E_DEVICE_INVALIDATED, "AUDCLNT_E_DEVICE_INVALIDATED"},
    NamedCode{AUDCLNT_E_NOT_STOPPED, "AUDCLNT_E_NOT_STOPPED"},
    NamedCode{AUDCLNT_E_BUFFER_TOO_LARGE, "AUDCLNT_E_BUFFER_TOO_LARGE"},
    NamedCode{AUDCLNT_E_OUT_OF_ORDER, "AUDCLNT_E_OUT_OF_ORDER"},
    NamedCode{AUDCLNT_E_UNSUPPORTED_FORMAT, "AUDCLNT_E_UNSUPPORTED_FORMAT"},
    NamedCode{AUDCLNT_E_INVALID_SIZE, "AUDCLNT_E_INVALID_SIZE"},
    NamedCode{AUDCLNT_E_DEVICE_IN_USE, "AUDCLNT_E_DEVICE_IN_USE"},
    NamedCode{AUDCLNT_E_BUFFER_OPERATION_PENDING, "AUDCLNT_E_BUFFER_OPERATION_PENDING"},
    NamedCode{AUDCLNT_E_THREAD_NOT_REGISTERED, "AUDCLNT_E_THREAD_NOT_REGISTERED"},
    NamedCode{AUDCLNT_E_ENDPOINT_CREATE_FAILED, "AUDCLNT_E_ENDPOINT_CREATE_FAILED"},
    NamedCode{AUDCLNT_E_SERVICE_NOT_RUNNING, "AUDCLNT_E_SERVICE_NOT_RUNNING"},
    NamedCode{AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED, "AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED"},
    NamedCode{AUDCLNT_E_EVENTHANDLE_NOT_SET, "AUDCLNT_E_EVENTHANDLE_NOT_SET"},
    NamedCode{AUDCLNT_E_BUFFER_SIZE_ERROR, "AUDCLNT_E_BUFFER_SIZE_ERROR"},
    NamedCode{AUDCLNT_E_CPUUSAGE_EXCEEDED, "AUDCLNT_E_CPUUSAGE_EXCEEDED"},
    NamedCode{AUDCLNT_E_BUFFER_ERROR, "AUDCLNT_E_BUFFER_ERROR"},
    NamedCode{AUDCLNT_E_INVALID_DEVICE_PERIOD, "AUDCLNT_E_INVALID_DEVICE_PERIOD"},
    NamedCode{AUDCLNT_E_RESOURCES_INVALIDATED, "AUDCLNT_E_RESOURCES_INVALIDATED"},
};

}  // namespace

WAVEFORMATEXTENSIBLE stream_format() {
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = 1;
    f.Format.nSamplesPerSec = kSampleRateHz;
    f.Format.wBitsPerSample = 32;
    f.Format.nBlockAlign = sizeof(float);
    f.Format.nAvgBytesPerSec = kSampleRateHz * sizeof(float);
    f.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    f.Samples.wValidBitsPerSample = 32;
    // Mono is the centre speaker (KSAUDIO_SPEAKER_MONO): the engine spreads it over both sides of a stereo
    // device, where front-left alone would reach one ear and half of a call program's mono mix.
    f.dwChannelMask = SPEAKER_FRONT_CENTER;
    f.SubFormat = kFloatSubFormat;
    return f;
}

DWORD stream_flags() {
    return AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
           AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
}

REFERENCE_TIME to_hns(std::chrono::microseconds d) {
    return static_cast<REFERENCE_TIME>(d.count()) * 10;
}

std::chrono::microseconds from_hns(REFERENCE_TIME hns) {
    return std::chrono::microseconds(hns / 10);
}

std::uint32_t render_target_frames(std::chrono::microseconds fill, std::uint32_t buffer_frames,
                                   std::optional<REFERENCE_TIME> default_period) {
    const std::uint32_t fill_frames =
        fill.count() == 0 ? buffer_frames : static_cast<std::uint32_t>(to_samples(fill));
    const std::uint32_t two_periods =
        default_period && *default_period > 0
            ? static_cast<std::uint32_t>(*default_period * kSampleRateHz / kHnsPerSecond) * 2
            : kUnknownPeriodFrames;
    return std::max<std::uint32_t>(std::min(std::max(fill_frames, two_periods), buffer_frames), 1);
}

bool is_device_loss(HRESULT hr) {
    return hr == AUDCLNT_E_DEVICE_INVALIDATED || hr == AUDCLNT_E_SERVICE_NOT_RUNNING ||
           hr == AUDCLNT_E_RESOURCES_INVALIDATED || hr == AUDCLNT_E_ENDPOINT_CREATE_FAILED ||
           is_not_found(hr);
}

bool is_not_found(HRESULT hr) {
    return hr == HRESULT_FROM_WIN32(ERROR_NOT_FOUND) || hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

std::string hresult_text(HRESULT hr) {
    std::array<char, 16> code{};
    std::snprintf(code.data(), code.size(), "0x%08lX", static_cast<unsigned long>(hr));
    for (const auto& named : kAudioClientCodes) {
        if (named.code == hr) {
            return std::string(named.name) + " (" + code.data() + ")";
        }
    }
    std::array<wchar_t, 512> message{};
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        static_cast<DWORD>(hr), 0, message.data(),
                                        static_cast<DWORD>(message.size()), nullptr);
    std::wstring_view text(message.data(), length);
    while (!text.empty() &&
           (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.')) {
        text.remove_suffix(1);
    }
    if (text.empty()) {
        return code.data();
    }
    return to_utf8(text) + " (" + code.data() + ")";
}

DeviceInfo device_record(std::wstring_view id, std::optional<std::wstring_view> friendly_name,
                         const WAVEFORMATEX* mix_format, DeviceKind kind, std::wstring_view default_id) {
    DeviceInfo d;
    d.id = to_utf8(id);
    d.name = friendly_name && !friendly_name->empty() ? to_utf8(*friendly_name) : d.id;
    if (mix_format != nullptr) {
        d.sample_rate_hz = mix_format->nSamplesPerSec;
        d.channels = mix_format->nChannels;
    }
    d.kind = kind;
    d.is_default = !default_id.empty() && id == default_id;
    return d;
}

}  // namespace vesk::audio::wasapi
