#pragma once

#include <filesystem>
#include <string>

namespace vesk::platform::win_backend {

// "falandro-<32 hex digits>": the names of one configuration folder's system objects (the instance mutex,
// the control pipe). The digits are a hash of the folder's full path, case folded as Windows compares
// names: the same folder however it was written, and a name the object namespace takes whatever
// characters the path holds.
std::wstring instance_name(const std::filesystem::path& config_dir);

}  // namespace vesk::platform::win_backend
