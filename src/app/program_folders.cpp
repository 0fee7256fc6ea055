/*
 * Builds the paths of the program's own folders under the user's data folders. It only joins
 * names: no folder is created or checked here.
 */
#include "app/program_folders.h"

#include "platform/paths.h"

namespace vesk::app {

namespace {

// Shared by both folders; changing it makes the program look elsewhere for files already saved.
constexpr const char* kProgramFolder = "Falandro";

}  // namespace

std::optional<std::filesystem::path> roaming_program_folder() {
    if (auto base = platform::roaming_data_dir()) {
        return *base / kProgramFolder;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> local_program_folder() {
    if (auto base = platform::local_data_dir()) {
        return *base / kProgramFolder;
    }
    return std::nullopt;
}

}  // namespace vesk::app
