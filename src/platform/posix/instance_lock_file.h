#pragma once

#include <filesystem>

namespace vesk::platform {

// The lock file used for a configuration folder.
std::filesystem::path instance_lock_path(const std::filesystem::path& config_dir);

}  // namespace vesk::platform
