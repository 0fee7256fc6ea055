#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/process.h"

namespace vesk::platform {

// One running translator per configuration folder: two would fight over the same devices and files. Held
// for as long as the process lives, and naming its process so that commands can reach the running
// instance. On Linux a locked file in the user's runtime folder (or a private folder of the user's own
// when there is none); on Windows a named mutex.
class InstanceLock {
  public:
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&&) = delete;
    InstanceLock(const InstanceLock&) = delete;
    ~InstanceLock();

    // Takes the lock for `config_dir`. With a wait, keeps trying until it is free or the wait ends (a
    // restarted process waits for the one it replaces). The error is the text users see.
    static std::expected<InstanceLock, std::string> acquire(const std::filesystem::path& config_dir,
                                                            std::chrono::milliseconds wait = {});

    struct Held;

  private:
    explicit InstanceLock(std::unique_ptr<Held> held);
    std::unique_ptr<Held> held_;
};

// The process of the translator running with `config_dir`, when one holds the lock.
std::optional<ProcessId> running_instance(const std::filesystem::path& config_dir);

}  // namespace vesk::platform
