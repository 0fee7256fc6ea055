#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "platform/paths.h"

namespace vesk::test {

// The test tool beside the test program (tests/tools/win_child.cpp).
inline std::string child_program() {
    const auto dir = platform::executable_dir().value_or(std::filesystem::path());
    const auto path = (dir / "vesk-win-child.exe").u8string();
    return {path.begin(), path.end()};
}

// Waits until `done` holds, polling; false when it never did within a generous bound (a hung child
// fails the test instead of hanging it).
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::seconds bound = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Waits for a process to end: false when it still runs after the bound.
inline bool wait_for_exit(std::int64_t pid, DWORD bound_ms = 30000) {
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) {
        return true;  // already gone
    }
    const DWORD rc = ::WaitForSingleObject(process, bound_ms);
    ::CloseHandle(process);
    return rc == WAIT_OBJECT_0;
}

// The file's pieces between null bytes (the child's reports).
inline std::vector<std::string> null_separated(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end = text.find('\0'); end != std::string::npos; end = text.find('\0', start)) {
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace vesk::test
