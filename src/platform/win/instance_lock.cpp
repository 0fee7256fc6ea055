/*
 * Adapts the Windows lock object to the portable InstanceLock, which owns it through Held. Taking
 * the lock and finding its holder both go straight to the Windows backend, and the lock lasts as
 * long as the Held that was moved along with it.
 */
#include "platform/instance_lock.h"

#include <utility>

#include "platform/win/held_instance.h"

namespace vesk::platform {

// The system objects of the lock (win/held_instance.h).
struct InstanceLock::Held {
    std::unique_ptr<win_backend::HeldInstance> instance;
};

InstanceLock::InstanceLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}
InstanceLock::InstanceLock(InstanceLock&& other) noexcept = default;
InstanceLock::~InstanceLock() = default;

std::expected<InstanceLock, std::string> InstanceLock::acquire(const std::filesystem::path& config_dir,
                                                               std::chrono::milliseconds wait) {
    auto instance = win_backend::HeldInstance::acquire(config_dir, wait);
    if (!instance) {
        // The backend's text is already meant for users, so it passes through unchanged.
        return std::unexpected(instance.error());
    }
    return InstanceLock(std::make_unique<Held>(Held{std::move(*instance)}));
}

std::optional<ProcessId> running_instance(const std::filesystem::path& config_dir) {
    return win_backend::running_instance_id(config_dir);
}

}  // namespace vesk::platform
