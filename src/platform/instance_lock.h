#pragma once

#include <sys/types.h>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace vesk::platform {

// One running translator per configuration folder: two would fight over the same devices and files. The
// lock is a file in the user's runtime folder (or a private folder of the user's own when there is none), locked for as long as the process lives, holding its PID so
// that commands can reach the running instance.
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

    const std::filesystem::path& path() const { return path_; }

  private:
    InstanceLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

    int fd_ = -1;
    std::filesystem::path path_;
};

// The lock file used for a configuration folder.
std::filesystem::path instance_lock_path(const std::filesystem::path& config_dir);

// The PID of the translator running with `config_dir`, when one holds the lock.
std::optional<pid_t> running_instance(const std::filesystem::path& config_dir);

// What a command asks of the running translator.
enum class InstanceRequest { ToggleTranslation, ToggleMute, TranslationTest, ShowWindow };

// Passes the request to the translator running with `config_dir`; the error is the text users see.
std::expected<void, std::string> signal_running_instance(const std::filesystem::path& config_dir,
                                                         InstanceRequest request);

}  // namespace vesk::platform
