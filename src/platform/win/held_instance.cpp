#include "platform/win/held_instance.h"

#include <windows.h>

#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/guarded.h"
#include "common/win/wide.h"
#include "platform/win/instance_names.h"

namespace vesk::platform::win_backend {

namespace {

using win::UniqueHandle;

std::wstring mutex_name(const std::wstring& name) {
    return L"Local\\" + name;
}

std::wstring id_block_name(const std::wstring& name) {
    return L"Local\\" + name + L"-pid";
}

// Locks this process holds. A mutex is owned by a thread and taken again by it at once, so a second
// acquire in the same process (or a test's) would otherwise succeed.
Guarded<std::set<std::wstring>>& held_here() {
    static Guarded<std::set<std::wstring>> names;
    return names;
}

std::optional<std::int64_t> read_id(const std::wstring& name) {
    const UniqueHandle block(::OpenFileMappingW(FILE_MAP_READ, FALSE, id_block_name(name).c_str()));
    if (!block) {
        return std::nullopt;
    }
    const void* view = ::MapViewOfFile(block.get(), FILE_MAP_READ, 0, 0, sizeof(std::int64_t));
    if (view == nullptr) {
        return std::nullopt;
    }
    const std::int64_t id = *static_cast<const volatile std::int64_t*>(view);
    ::UnmapViewOfFile(view);
    if (id <= 0) {
        return std::nullopt;
    }
    return id;
}

std::string already_running(const std::wstring& name) {
    const auto id = read_id(name);
    return id ? fmt::format("o Falandro já está rodando com esta configuração (processo {})", *id)
              : std::string("o Falandro já está rodando com esta configuração");
}

}  // namespace

struct HeldInstance::Handles {
    std::wstring name;
    UniqueHandle mutex;
    UniqueHandle id_block;
};

HeldInstance::HeldInstance(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}

HeldInstance::~HeldInstance() {
    // The id goes first: a reader never takes a leaving holder for a running one.
    handles_->id_block.reset();
    // Fails harmlessly on another thread than the one that took it: closing the last handle frees it too,
    // and a waiting process gets it as abandoned when this thread ends.
    ::ReleaseMutex(handles_->mutex.get());
    handles_->mutex.reset();
    held_here().lock()->erase(handles_->name);
}

std::expected<std::unique_ptr<HeldInstance>, std::string> HeldInstance::acquire(
    const std::filesystem::path& config_dir, std::chrono::milliseconds wait) {
    auto handles = std::make_unique<Handles>();
    handles->name = instance_name(config_dir);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (held_here().lock()->insert(handles->name).second) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected(already_running(handles->name));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto fail = [&](std::string text) -> std::expected<std::unique_ptr<HeldInstance>, std::string> {
        held_here().lock()->erase(handles->name);
        return std::unexpected(std::move(text));
    };
    handles->mutex = UniqueHandle(::CreateMutexW(nullptr, FALSE, mutex_name(handles->name).c_str()));
    if (!handles->mutex) {
        return fail(fmt::format("não deu para criar a trava da instância: {}",
                                win::system_message(::GetLastError())));
    }
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const DWORD rc = ::WaitForSingleObject(
            handles->mutex.get(),
            static_cast<DWORD>(std::max<std::int64_t>(0, std::min<std::int64_t>(left.count(), 100))));
        // Abandoned: the holder ended without letting go (a crash); the lock is ours now.
        if (rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED) {
            break;
        }
        if (rc != WAIT_TIMEOUT) {
            return fail(fmt::format("não deu para esperar pela trava da instância: {}",
                                    win::system_message(::GetLastError())));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return fail(already_running(handles->name));
        }
    }
    handles->id_block =
        UniqueHandle(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                          sizeof(std::int64_t), id_block_name(handles->name).c_str()));
    if (handles->id_block) {
        if (void* view =
                ::MapViewOfFile(handles->id_block.get(), FILE_MAP_WRITE, 0, 0, sizeof(std::int64_t))) {
            *static_cast<volatile std::int64_t*>(view) = static_cast<std::int64_t>(::GetCurrentProcessId());
            ::UnmapViewOfFile(view);
        }
    }
    return std::unique_ptr<HeldInstance>(new HeldInstance(std::move(handles)));
}

std::optional<std::int64_t> running_instance_id(const std::filesystem::path& config_dir) {
    const std::wstring name = instance_name(config_dir);
    if (held_here().lock()->contains(name)) {
        return static_cast<std::int64_t>(::GetCurrentProcessId());
    }
    const UniqueHandle mutex(::OpenMutexW(SYNCHRONIZE, FALSE, mutex_name(name).c_str()));
    if (!mutex) {
        return std::nullopt;
    }
    // Free (or left by a holder that died): nobody runs with this folder.
    const DWORD rc = ::WaitForSingleObject(mutex.get(), 0);
    if (rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED) {
        ::ReleaseMutex(mutex.get());
        return std::nullopt;
    }
    return read_id(name);
}

}  // namespace vesk::platform::win_backend
