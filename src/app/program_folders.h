#pragma once

#include <filesystem>
#include <optional>

namespace vesk::app {

// The program's folder "Falandro" in the user's roaming data folder (configuration, stored keys, session);
// nothing when the system gives no such folder.
std::optional<std::filesystem::path> roaming_program_folder();
// The same in the local data folder (downloaded updates).
std::optional<std::filesystem::path> local_program_folder();

}  // namespace vesk::app
