#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk::test {

struct ProcessResult {
    int exit_code = -1;  // -1 when it did not exit normally
    int signal = 0;      // the signal that ended it, if any
    std::string out;     // standard output
    std::string err;     // standard error
    std::chrono::milliseconds elapsed{0};
};

struct ProcessOptions {
    // Variables set for the child; a nullopt value removes the variable.
    std::map<std::string, std::optional<std::string>> env;
    std::optional<std::filesystem::path> cwd;
    std::chrono::milliseconds timeout{30000};
};

// Runs a program to its end and collects what it printed. A program still running at the timeout is
// killed (and the result says so through `signal`).
ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

}  // namespace vesk::test
