#pragma once

#include <filesystem>

namespace vesk::platform {

// Hands a file to the desktop's opener ("xdg-open" on Linux) and returns at once; the opener is reaped
// when it ends. Without a desktop nothing opens.
void open_with_desktop(const std::filesystem::path& path);

}  // namespace vesk::platform
