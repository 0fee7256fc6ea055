#include "platform/thread_name.h"

#include <windows.h>

#include "common/win/wide.h"

namespace vesk::platform {

void name_this_thread(const char* name) {
    // Looked up rather than linked: the import libraries of MinGW do not declare it, and systems before
    // Windows 10 1607 lack it.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void (*)()>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set_description != nullptr) {
        set_description(::GetCurrentThread(), win::to_wide(name).c_str());
    }
}

}  // namespace vesk::platform
