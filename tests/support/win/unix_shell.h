#pragma once

// Under Wine a test may start Unix programs as they are (pactl, espeak-ng, sox). Wine can neither wait for a
// Unix process nor return its output, so the line leaves a mark file when it ends and the caller waits for it.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "common/utf8_path.h"
#include "common/win/wide.h"
#include "support/poll.h"

namespace vesk::test {

// A Unix path as Windows programs under Wine name it: the host's root is drive Z:. Other paths stay as they are.
inline std::string windows_path_of(std::string path) {
    if (path.starts_with('/')) {
        path = "Z:" + path;
        for (char& c : path) {
            if (c == '/') {
                c = '\\';
            }
        }
    }
    return path;
}

// Runs a shell line on the Unix side and waits (up to `bound`) until it ended; false when it never did.
inline bool unix_shell(const std::string& line, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    static int count = 0;
    const std::string mark =
        "/tmp/wine-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++count) + ".done";
    std::wstring command = win::to_wide("Z:\\bin\\sh -c \"" + line + "; touch " + mark + "\"");
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        return false;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    const auto mark_path = path_from_utf8(windows_path_of(mark));
    const bool ended = eventually([&] { return std::filesystem::exists(mark_path); }, bound,
                                  std::chrono::milliseconds(20));
    std::error_code ignored;
    std::filesystem::remove(mark_path, ignored);
    return ended;
}

}  // namespace vesk::test
