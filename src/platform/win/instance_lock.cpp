#include "platform/instance_lock.h"

#include <utility>

#include "platform/win/held_instance.h"

namespace vesk::platform {

// The handle is the HeldInstance that owns the system objects (win/held_instance.h).

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

InstanceLock::~InstanceLock() {
    delete static_cast<win_backend::HeldInstance*>(handle_);
}

std::expected<InstanceLock, std::string> InstanceLock::acquire(const std::filesystem::path& config_dir,
                                                               std::chrono::milliseconds wait) {
    auto held = win_backend::HeldInstance::acquire(config_dir, wait);
    if (!held) {
        return std::unexpected(held.error());
    }
    return InstanceLock(held->release());
}

std::optional<ProcessId> running_instance(const std::filesystem::path& config_dir) {
    return win_backend::running_instance_id(config_dir);
}

}  // namespace vesk::platform
