/*
 * Starts a child program that dies in a chosen way, then reads from outside what it left in its
 * folder. The parent only prepares the folder and compares files, since a process that crashes
 * cannot check its own record. Each mode gets a fresh temporary folder, so no record can be
 * mistaken for the other's.
 */
#include "platform/fatal_recorder.h"

#include <gtest/gtest.h>

#include <string>

#include "common/files.h"
#include "common/win/wide.h"
#include "platform/spawn.h"
#include "platform/win/child.h"
#include "support/temp_dir.h"
#include "common/utf8_path.h"

namespace vesk::platform {
namespace {

std::string utf8(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return {text.begin(), text.end()};
}

// A crash (an access violation) and an uncaught exception each leave their record in the log, after what
// it already held, and as the whole of the error file, with the frames that led there.
TEST(WindowsFatalRecorder, ACrashAndAnUncaughtExceptionAreRecorded) {
    struct Case {
        const char* mode;
        const char* what;
    };
    for (const auto& c :
         {Case{"crash", "PANIC: exceção EXCEPTION_ACCESS_VIOLATION (acesso inválido à memória)\n"},
          Case{"throw", "PANIC: exceção não tratada ("}}) {
        test::TempDir dir;
        // The space and the accent take the path through the child's command line and its file
        // calls.
        const auto folder = dir.path() / path_from_utf8("Falandro ç");
        std::filesystem::create_directories(folder);
        // An earlier line, to show that the record is appended and the log is not started anew.
        ASSERT_TRUE(files::write(folder / "falandro.log", "[1] antes\n"));
        const auto pid = spawn_program(test::child_program(), {c.mode, utf8(folder)});
        ASSERT_TRUE(pid) << pid.error();
        ASSERT_TRUE(test::wait_for_exit(*pid)) << c.mode;
        ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(folder / "falandro-erro.txt"); }))
            << c.mode;
        const std::string error = files::read(folder / "falandro-erro.txt").value_or("");
        EXPECT_TRUE(error.starts_with(c.what)) << error;
        EXPECT_NE(error.find("vesk-win-child.exe+0x"), std::string::npos) << "a frame of the program\n"
                                                                          << error;
        const std::string log = files::read(folder / "falandro.log").value_or("");
        EXPECT_EQ(log, "[1] antes\n" + error + "\n");
        // Only the thrown exception carries a message of its own to look for.
        if (std::string_view(c.mode) == "throw") {
            EXPECT_NE(error.find("falha de teste"), std::string::npos) << error;
        }
    }
}

}  // namespace
}  // namespace vesk::platform
