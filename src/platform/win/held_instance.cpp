/*
 * Lets one holder at a time run with a given configuration directory and tells others its process
 * id. The lock is the existence of a named mutex, which nobody waits on or owns, plus a set of
 * names held within this process. Acquiring enters the name in the set, creates the mutex and then
 * publishes the id in a small shared memory block; the destructor undoes this. Readers open the
 * mutex and the block without creating either.
 */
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

// "Local\" limits the name to the login session, so the lock does not reach across sessions.
std::wstring mutex_name(const std::wstring& name) {
    return L"Local\\" + name;
}

// Mutexes and memory blocks share one namespace, so the block needs a name different from the
// mutex's.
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
    // A new block is filled with zeros, so a reader that arrives before the holder has stored its
    // id sees 0 and reports no id.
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
    // Closing the handle lets the system remove the mutex. The set entry goes last, so another
    // thread here cannot claim the name while this object's mutex still exists.
    handles_->mutex.reset();
    held_here().lock()->erase(handles_->name);
}

// Tries at least once, even with no wait, then about every 50 ms. The deadline is checked after
// each try: a wait of 120 ms gives tries near 0, 50, 100 and 150 ms. Failing to create the mutex
// is reported at once, without retrying.
std::expected<std::unique_ptr<HeldInstance>, std::string> HeldInstance::acquire(
    const std::filesystem::path& config_dir, std::chrono::milliseconds wait) {
    auto handles = std::make_unique<Handles>();
    handles->name = instance_name(config_dir);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (held_here().lock()->insert(handles->name).second) {
            handles->mutex = UniqueHandle(::CreateMutexW(nullptr, FALSE, mutex_name(handles->name).c_str()));
            // Creating a mutex that already exists still succeeds and returns a handle; only this
            // error code tells the two cases apart, so it is read before other calls can replace
            // it.
            const DWORD error = ::GetLastError();
            if (!handles->mutex) {
                held_here().lock()->erase(handles->name);
                return std::unexpected(
                    fmt::format("não deu para criar a trava da instância: {}", win::system_message(error)));
            }
            // The name stays in the set and the mutex stays open: together they are the lock,
            // until the destructor.
            if (error != ERROR_ALREADY_EXISTS) {
                break;
            }
            // Someone else's: let go at once, or this handle alone would keep it alive after they leave.
            handles->mutex.reset();
            held_here().lock()->erase(handles->name);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected(already_running(handles->name));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Only informative: if the block cannot be made or mapped, the lock still holds and others
    // just get no id. The open handle keeps the block alive after the view is unmapped.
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
    // Only opened, never created: a look must not make a lock appear.
    const UniqueHandle mutex(::OpenMutexW(SYNCHRONIZE, FALSE, mutex_name(name).c_str()));
    if (!mutex) {
        return std::nullopt;
    }
    // No id can also mean that a holder exists but its id is not readable yet, so an empty result
    // does not prove the lock is free.
    return read_id(name);
}

}  // namespace vesk::platform::win_backend
