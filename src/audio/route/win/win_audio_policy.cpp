#include "audio/route/win/win_audio_policy.h"

#include <windows.h>

#include <mmdeviceapi.h>
#include <roapi.h>
#include <tlhelp32.h>
#include <winstring.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "audio/route/route_error.h"
#include "audio/wasapi/com_apartment.h"
#include "audio/wasapi/wasapi_format.h"
#include "common/win/wide.h"

namespace vesk::audio::win {
namespace {

constexpr GUID kActivationFactoryId{
    0xAF86E2E0, 0xB12D, 0x4C6A, {0x9C, 0x5A, 0xD7, 0xAA, 0x65, 0x10, 0x1E, 0x90}};
// IAudioPolicyConfigFactory changed its id between Windows releases; both keep the two methods used here
// in the same slots.
constexpr GUID kPolicyConfigFactoryIds[] = {
    {0xab3d4648, 0xe242, 0x459f, {0xb0, 0x2f, 0x54, 0x1c, 0x70, 0x30, 0x63, 0x24}},
    {0x2a59116d, 0x6c4f, 0x45e0, {0xa7, 0x4f, 0x70, 0x7e, 0x3f, 0xef, 0x92, 0x58}},
};
constexpr std::size_t kSetPersistedDefaultSlot = 25;
constexpr std::size_t kGetPersistedDefaultSlot = 26;

using SetPersistedDefault = HRESULT(STDMETHODCALLTYPE*)(IUnknown* self, UINT32 pid, EDataFlow flow,
                                                        ERole role, HSTRING device);
using GetPersistedDefault = HRESULT(STDMETHODCALLTYPE*)(IUnknown* self, UINT32 pid, EDataFlow flow,
                                                        ERole role, HSTRING* device);

// The Windows Runtime's activation and string functions, looked up in combase.dll when routing starts:
// imported, a Windows without them would not start the program at all, where only routing is missing.
struct WinRt {
    decltype(&::RoGetActivationFactory) get_activation_factory = nullptr;
    decltype(&::WindowsCreateString) create_string = nullptr;
    decltype(&::WindowsDeleteString) delete_string = nullptr;
    decltype(&::WindowsGetStringRawBuffer) raw_buffer = nullptr;
};

template <typename Function>
bool look_up(HMODULE module, const char* name, Function& function) {
    // Through void (*)(): GetProcAddress's type says nothing of the function's real one.
    function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
    return function != nullptr;
}

// Loaded once and kept: every process that uses COM has combase.dll loaded anyway.
const std::expected<WinRt, std::string>& winrt() {
    static const std::expected<WinRt, std::string> loaded = []() -> std::expected<WinRt, std::string> {
        const HMODULE combase = ::LoadLibraryExW(L"combase.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (combase == nullptr) {
            return std::unexpected("combase.dll: " + vesk::win::system_message(::GetLastError()));
        }
        WinRt f;
        for (const auto& [found, name] :
             {std::pair{look_up(combase, "RoGetActivationFactory", f.get_activation_factory),
                        "RoGetActivationFactory"},
              std::pair{look_up(combase, "WindowsCreateString", f.create_string), "WindowsCreateString"},
              std::pair{look_up(combase, "WindowsDeleteString", f.delete_string), "WindowsDeleteString"},
              std::pair{look_up(combase, "WindowsGetStringRawBuffer", f.raw_buffer),
                        "WindowsGetStringRawBuffer"}}) {
            if (!found) {
                return std::unexpected(std::string("combase.dll não tem ") + name);
            }
        }
        return f;
    }();
    return loaded;
}

// An HSTRING owned for a scope; made only once winrt() has loaded.
class HString {
  public:
    HString() = default;
    ~HString() {
        if (value_ != nullptr) {
            winrt()->delete_string(value_);
        }
    }
    HString(const HString&) = delete;
    HString& operator=(const HString&) = delete;

    static std::expected<HString, HRESULT> from(const std::wstring& text) {
        HString s;
        const HRESULT hr = winrt()->create_string(text.c_str(), static_cast<UINT32>(text.size()), &s.value_);
        if (FAILED(hr)) {
            return std::unexpected(hr);
        }
        return s;
    }
    HString(HString&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
    HString& operator=(HString&& other) noexcept {
        std::swap(value_, other.value_);
        return *this;
    }

    HSTRING get() const { return value_; }
    HSTRING* out() { return &value_; }
    std::string utf8() const {
        UINT32 length = 0;
        const wchar_t* raw = winrt()->raw_buffer(value_, &length);
        return raw == nullptr ? std::string() : vesk::win::to_utf8(std::wstring_view(raw, length));
    }

  private:
    HSTRING value_ = nullptr;
};

EDataFlow data_flow(RouteFlow flow) {
    return flow == RouteFlow::Render ? eRender : eCapture;
}

ERole role_of(AudioRole role) {
    return role == AudioRole::Multimedia ? eMultimedia : eConsole;
}

class SystemAudioPolicy final : public AudioPolicy {
  public:
    SystemAudioPolicy(std::unique_ptr<wasapi::ComApartment> com, IUnknown* factory)
        : com_(std::move(com)), factory_(factory) {}
    ~SystemAudioPolicy() override { factory_->Release(); }
    SystemAudioPolicy(const SystemAudioPolicy&) = delete;
    SystemAudioPolicy& operator=(const SystemAudioPolicy&) = delete;

    std::expected<std::string, std::string> persisted_default(std::uint32_t pid, RouteFlow flow,
                                                              AudioRole role) override {
        HString device;
        const HRESULT hr = slot<GetPersistedDefault>(kGetPersistedDefaultSlot)(factory_, pid, data_flow(flow),
                                                                               role_of(role), device.out());
        if (FAILED(hr)) {
            return std::unexpected(wasapi::hresult_text(hr));
        }
        return device.utf8();
    }

    std::expected<void, std::string> set_persisted_default(std::uint32_t pid, RouteFlow flow, AudioRole role,
                                                           const std::optional<std::string>& path) override {
        HString device;
        if (path) {
            auto made = HString::from(vesk::win::to_wide(*path));
            if (!made) {
                return std::unexpected(wasapi::hresult_text(made.error()));
            }
            device = std::move(*made);
        }
        // A null string removes the application's preference.
        const HRESULT hr = slot<SetPersistedDefault>(kSetPersistedDefaultSlot)(factory_, pid, data_flow(flow),
                                                                               role_of(role), device.get());
        if (FAILED(hr)) {
            return std::unexpected(wasapi::hresult_text(hr));
        }
        return {};
    }

    std::expected<std::vector<RunningProcess>, std::string> processes() override {
        return running_processes();
    }

  private:
    // The interface is known only by its virtual table: the method at a slot, called with the object.
    template <typename Method>
    Method slot(std::size_t index) const {
        using AnyMethod = void (*)();
        AnyMethod const* table = *reinterpret_cast<AnyMethod const* const*>(factory_);
        return reinterpret_cast<Method>(table[index]);
    }

    std::unique_ptr<wasapi::ComApartment> com_;  // released after the factory
    IUnknown* factory_;
};

}  // namespace

std::expected<std::unique_ptr<AudioPolicy>, AudioError> open_system_audio_policy() {
    auto com = std::make_unique<wasapi::ComApartment>();
    if (!com->usable()) {
        return std::unexpected(route_error("COM", wasapi::hresult_text(com->result())));
    }
    if (!winrt()) {
        return std::unexpected(route_error("fábrica", winrt().error()));
    }
    auto name = HString::from(L"Windows.Media.Internal.AudioPolicyConfig");
    if (!name) {
        return std::unexpected(route_error("fábrica", wasapi::hresult_text(name.error())));
    }
    IUnknown* activation = nullptr;
    const HRESULT hr = winrt()->get_activation_factory(name->get(), kActivationFactoryId,
                                                       reinterpret_cast<void**>(&activation));
    if (FAILED(hr) || activation == nullptr) {
        return std::unexpected(route_error("fábrica", wasapi::hresult_text(hr)));
    }
    IUnknown* factory = nullptr;
    for (const GUID& id : kPolicyConfigFactoryIds) {
        if (SUCCEEDED(activation->QueryInterface(id, reinterpret_cast<void**>(&factory))) &&
            factory != nullptr) {
            break;
        }
        factory = nullptr;
    }
    activation->Release();
    if (factory == nullptr) {
        return std::unexpected(
            route_error("fábrica", "esta versão do Windows não expõe IAudioPolicyConfigFactory"));
    }
    return std::make_unique<SystemAudioPolicy>(std::move(com), factory);
}

std::expected<std::vector<RunningProcess>, std::string> running_processes() {
    vesk::win::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) {
        return std::unexpected(vesk::win::system_message(::GetLastError()));
    }
    std::vector<RunningProcess> processes;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    if (!::Process32FirstW(snapshot.get(), &entry)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_NO_MORE_FILES) {
            return processes;
        }
        return std::unexpected(vesk::win::system_message(error));
    }
    do {
        processes.push_back({vesk::win::to_utf8(entry.szExeFile), entry.th32ProcessID});
    } while (::Process32NextW(snapshot.get(), &entry));
    return processes;
}

}  // namespace vesk::audio::win
