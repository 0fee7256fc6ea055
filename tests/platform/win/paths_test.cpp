/*
 * Checks where the program looks for its data folders and its own executable. The folder test
 * rewrites this process's environment, which all tests in the same run share, so it saves both
 * variables first and puts them back last.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <windows.h>

#include "common/env.h"
#include "common/win/wide.h"

namespace vesk::platform {
namespace {

// A profile folder with an accent reaches the program as the same folder (the variables are UTF-16).
TEST(WindowsPaths, DataFoldersFollowTheVariablesAndTheShell) {
    const auto saved_roaming = env::get("APPDATA");
    const auto saved_local = env::get("LOCALAPPDATA");
    ::SetEnvironmentVariableW(L"APPDATA", L"C:\\Users\\Jo\u00e3o\\AppData\\Roaming");
    ::SetEnvironmentVariableW(L"LOCALAPPDATA", L"C:\\Users\\Jo\u00e3o\\AppData\\Local");
    EXPECT_EQ(roaming_data_dir(), std::filesystem::path(L"C:\\Users\\Jo\u00e3o\\AppData\\Roaming"));
    EXPECT_EQ(local_data_dir(), std::filesystem::path(L"C:\\Users\\Jo\u00e3o\\AppData\\Local"));

    // Without the variables, the shell's folders of this user.
    env::unset("APPDATA");
    env::unset("LOCALAPPDATA");
    const auto roaming = roaming_data_dir();
    const auto local = local_data_dir();
    // Both must hold a value before they are dereferenced below.
    ASSERT_TRUE(roaming && local);
    EXPECT_TRUE(std::filesystem::is_directory(*roaming));
    EXPECT_TRUE(std::filesystem::is_directory(*local));
    // Catches one folder being returned for both.
    EXPECT_NE(*roaming, *local);

    // A variable that was absent is removed again, not left set to an empty text.
    saved_roaming ? env::set("APPDATA", *saved_roaming) : env::unset("APPDATA");
    saved_local ? env::set("LOCALAPPDATA", *saved_local) : env::unset("LOCALAPPDATA");
}

TEST(WindowsPaths, TheExecutableIsThisProgram) {
    const auto path = executable_path();
    ASSERT_TRUE(path);
    // Tied to the test program's file name: renaming that binary means changing this line.
    EXPECT_EQ(path->filename(), std::filesystem::path(L"platform_tests.exe"));
    EXPECT_TRUE(std::filesystem::is_regular_file(*path));
    EXPECT_EQ(executable_dir(), path->parent_path());
}

}  // namespace
}  // namespace vesk::platform
