#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vesk::platform::win_backend {

// The Windows form of the instance lock: a named mutex per configuration folder in the session's own
// namespace ("Local\falandro-<hash>"), and beside it a small named memory block that holds the holder's
// process id for commands that look for it. The lock is the mutex's existence, not its ownership: a mutex
// belongs to a thread and would be given up when that thread ends, while a named object lives exactly as
// long as a handle to it, which the system closes when the holder ends (a crash leaves no stale lock).
class HeldInstance {
  public:
    // Takes the lock, waiting up to `wait` while another holds it. The error is the text users see.
    static std::expected<std::unique_ptr<HeldInstance>, std::string> acquire(
        const std::filesystem::path& config_dir, std::chrono::milliseconds wait);
    ~HeldInstance();
    HeldInstance(const HeldInstance&) = delete;
    HeldInstance& operator=(const HeldInstance&) = delete;

  private:
    struct Handles;
    explicit HeldInstance(std::unique_ptr<Handles> handles);
    std::unique_ptr<Handles> handles_;
};

// The process id of the instance holding the lock for `config_dir`, when one does.
std::optional<std::int64_t> running_instance_id(const std::filesystem::path& config_dir);

}  // namespace vesk::platform::win_backend
