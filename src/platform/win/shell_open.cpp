#include "platform/win/shell_open.h"

#include <windows.h>
// After windows.h, whose types they use.
#include <objbase.h>
#include <shellapi.h>

#include <thread>

namespace vesk::platform::win_backend {

void shell_open(std::wstring target) {
    std::thread([target = std::move(target)] {
        const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        ::ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
        if (SUCCEEDED(com)) {
            ::CoUninitialize();
        }
    }).detach();
}

}  // namespace vesk::platform::win_backend
