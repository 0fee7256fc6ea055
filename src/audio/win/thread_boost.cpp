#include "audio/thread_boost.h"

#include <windows.h>

#include <avrt.h>

#include <fmt/format.h>

namespace vesk::audio::detail {
namespace {

// The thread's multimedia-class registration, handed back when the thread ends.
struct MmcssRegistration {
    HANDLE handle = nullptr;
    ~MmcssRegistration() {
        if (handle != nullptr) {
            AvRevertMmThreadCharacteristics(handle);
        }
    }
};

thread_local MmcssRegistration registration;

}  // namespace

std::string boost_audio_thread() {
    if (registration.handle != nullptr) {
        return "prioridade do áudio: MMCSS \"Pro Audio\"";
    }
    DWORD task_index = 0;
    registration.handle = AvSetMmThreadCharacteristicsW(L"Pro Audio", &task_index);
    if (registration.handle == nullptr) {
        return fmt::format("prioridade do áudio: normal; o Windows recusou o MMCSS \"Pro Audio\" (erro {})",
                           GetLastError());
    }
    return "prioridade do áudio: MMCSS \"Pro Audio\"";
}

void boost_engine_thread() {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
}

}  // namespace vesk::audio::detail
