/*
 * Finds audio endpoints through the system's device enumerator and turns them into DeviceInfo
 * records. Nothing here joins the thread to COM, so a caller must hold an apartment for as long as
 * it keeps any pointer obtained here. Listing reads the default id first, then walks the active
 * endpoints and gives device_record the id, name and mix format of each. Strings and formats the
 * system allocates sit in small owners that free them on every return path.
 */
#include "audio/wasapi/wasapi_devices.h"

#include <audioclient.h>

#include "audio/wasapi/wasapi_format.h"

namespace vesk::audio::wasapi {
namespace {

// PKEY_Device_FriendlyName, defined here: the toolchain's libraries do not carry it.
constexpr PROPERTYKEY kFriendlyName{
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};

// Memory the system hands over and the caller must free.
template <class T>
struct TaskMemory {
    T* p = nullptr;
    // Freeing null does nothing, so an owner that was never filled needs no check.
    ~TaskMemory() { CoTaskMemFree(p); }
};

struct Property {
    PROPVARIANT value;
    // Starts the value as empty, which keeps the clearing in the destructor valid even when
    // GetValue fails.
    Property() { PropVariantInit(&value); }
    ~Property() { PropVariantClear(&value); }
};

// The endpoint's shared mix format, or nothing when it cannot be read (the record then says 0 Hz).
void read_mix_format(IMMDevice& device, TaskMemory<WAVEFORMATEX>& out) {
    ComPtr<IAudioClient> client;
    if (FAILED(device.Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                               reinterpret_cast<void**>(client.GetAddressOf())))) {
        return;
    }
    if (FAILED(client->GetMixFormat(&out.p))) {
        // Whatever a failed call left in the pointer must not reach the destructor's free, and
        // null is what tells list_devices that there is no format.
        out.p = nullptr;
    }
}

}  // namespace

EDataFlow data_flow(DeviceKind kind) {
    return kind == DeviceKind::Capture ? eCapture : eRender;
}

// The step leads the text, so a failed enumeration reads "EnumAudioEndpoints: " followed by the
// description of the code.
AudioError windows_error(const char* step, HRESULT hr) {
    return AudioError::backend(std::string(step) + ": " + hresult_text(hr));
}

std::expected<ComPtr<IMMDeviceEnumerator>, AudioError> device_enumerator() {
    ComPtr<IMMDeviceEnumerator> enumerator;
    const HRESULT hr =
        CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                         reinterpret_cast<void**>(enumerator.GetAddressOf()));
    if (FAILED(hr)) {
        return std::unexpected(windows_error("IMMDeviceEnumerator", hr));
    }
    return enumerator;
}

// Empty means that there is no default endpoint or that it could not be read; DefaultWatcher takes
// it as no answer, not as a change. Only the console role is asked for, so a different default for
// communications goes unnoticed.
std::wstring default_device_id(IMMDeviceEnumerator& enumerator, DeviceKind kind) {
    ComPtr<IMMDevice> device;
    if (FAILED(enumerator.GetDefaultAudioEndpoint(data_flow(kind), eConsole, device.GetAddressOf()))) {
        return {};
    }
    TaskMemory<wchar_t> id;
    if (FAILED(device->GetId(&id.p)) || id.p == nullptr) {
        return {};
    }
    // The return value copies the text before id frees the system's buffer.
    return id.p;
}

// Has three outcomes: an error when the enumeration itself fails, a null pointer when no active
// endpoint carries the id, or the device. A caller must test for the null as well as for the
// error.
std::expected<ComPtr<IMMDevice>, AudioError> find_active_device(IMMDeviceEnumerator& enumerator,
                                                                DeviceKind kind, const std::wstring& id) {
    ComPtr<IMMDeviceCollection> collection;
    if (const HRESULT hr =
            enumerator.EnumAudioEndpoints(data_flow(kind), DEVICE_STATE_ACTIVE, collection.GetAddressOf());
        FAILED(hr)) {
        return std::unexpected(windows_error("EnumAudioEndpoints", hr));
    }
    UINT count = 0;
    if (const HRESULT hr = collection->GetCount(&count); FAILED(hr)) {
        return std::unexpected(windows_error("IMMDeviceCollection::GetCount", hr));
    }
    for (UINT i = 0; i < count; ++i) {
        ComPtr<IMMDevice> device;
        TaskMemory<wchar_t> device_id;
        // An endpoint that cannot be opened or named is passed over, since the wanted one may
        // still follow.
        if (SUCCEEDED(collection->Item(i, device.GetAddressOf())) && SUCCEEDED(device->GetId(&device_id.p)) &&
            device_id.p != nullptr && id == device_id.p) {
            return device;
        }
    }
    return ComPtr<IMMDevice>();
}

std::expected<std::vector<DeviceInfo>, AudioError> list_devices(DeviceKind kind) {
    auto enumerator = device_enumerator();
    if (!enumerator) {
        return std::unexpected(enumerator.error());
    }
    // Read once ahead of the loop, so that all records are compared with the same default. A
    // failed lookup gives an empty id and does not fail the listing.
    const std::wstring default_id = default_device_id(*enumerator->Get(), kind);
    ComPtr<IMMDeviceCollection> collection;
    if (const HRESULT hr =
            (*enumerator)
                ->EnumAudioEndpoints(data_flow(kind), DEVICE_STATE_ACTIVE, collection.GetAddressOf());
        FAILED(hr)) {
        return std::unexpected(windows_error("EnumAudioEndpoints", hr));
    }
    UINT count = 0;
    if (const HRESULT hr = collection->GetCount(&count); FAILED(hr)) {
        return std::unexpected(windows_error("IMMDeviceCollection::GetCount", hr));
    }
    std::vector<DeviceInfo> devices;
    for (UINT i = 0; i < count; ++i) {
        ComPtr<IMMDevice> device;
        // Unlike the search in find_active_device, a failure on one endpoint here ends the whole
        // listing with an error.
        if (const HRESULT hr = collection->Item(i, device.GetAddressOf()); FAILED(hr)) {
            return std::unexpected(windows_error("IMMDeviceCollection::Item", hr));
        }
        TaskMemory<wchar_t> id;
        if (const HRESULT hr = device->GetId(&id.p); FAILED(hr)) {
            return std::unexpected(windows_error("IMMDevice::GetId", hr));
        }
        ComPtr<IPropertyStore> store;
        if (const HRESULT hr = device->OpenPropertyStore(STGM_READ, store.GetAddressOf()); FAILED(hr)) {
            return std::unexpected(windows_error("IMMDevice::OpenPropertyStore", hr));
        }
        Property name;
        if (const HRESULT hr = store->GetValue(kFriendlyName, &name.value); FAILED(hr)) {
            return std::unexpected(windows_error("PKEY_Device_FriendlyName", hr));
        }
        std::optional<std::wstring_view> friendly;
        // A property store can succeed and still return an empty value, so the type is checked
        // before the string member is read; otherwise friendly stays unset.
        if (name.value.vt == VT_LPWSTR && name.value.pwszVal != nullptr) {
            friendly = name.value.pwszVal;
        }
        TaskMemory<WAVEFORMATEX> mix;
        read_mix_format(*device.Get(), mix);
        // The id, name and format passed here point into buffers that are freed at the end of this
        // round of the loop. mix.p is null when the format could not be read.
        devices.push_back(device_record(id.p != nullptr ? id.p : L"", friendly, mix.p, kind, default_id));
    }
    return devices;
}

}  // namespace vesk::audio::wasapi
