#include "platform/spawn.h"

#include <windows.h>

#include "common/env.h"
#include "common/win/wide.h"
#include "platform/process.h"
#include "platform/win/command_line.h"

namespace vesk::platform {

namespace {

// A bare name is looked up the way the system looks up programs (the program's folder, the system
// folders, PATH), with ".exe" added when it has no extension.
std::expected<std::wstring, std::string> resolve(const std::string& program) {
    std::wstring wide = win::to_wide(program);
    if (program.find_first_of("\\/") != std::string::npos) {
        return wide;
    }
    std::wstring found(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::SearchPathW(nullptr, wide.c_str(), L".exe", static_cast<DWORD>(found.size()),
                                      found.data(), nullptr);
        if (n == 0) {
            return std::unexpected(win::system_message(::GetLastError()));
        }
        if (n < found.size()) {
            found.resize(n);
            return found;
        }
        found.resize(n);
    }
}

}  // namespace

ProcessId current_process_id() {
    return static_cast<ProcessId>(::GetCurrentProcessId());
}

std::expected<ProcessId, std::string> spawn_program(const std::string& program,
                                                    const std::vector<std::string>& args) {
    const auto application = resolve(program);
    if (!application) {
        return std::unexpected(application.error());
    }
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    // CreateProcessW may write into the command line: a buffer of our own.
    std::wstring command = win_backend::command_line(argv);
    // Built here, before the start: the child's environment holds no service key.
    std::wstring environment = win_backend::environment_block(env::for_children());

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // No handle of ours is inherited (the instance lock, a log, a socket would outlive us in the child).
    if (::CreateProcessW(application->c_str(), command.data(), nullptr, nullptr, FALSE,
                         CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr, &startup, &info) == 0) {
        return std::unexpected(win::system_message(::GetLastError()));
    }
    // Nobody waits on a handle: the process object goes once the child ends, no zombie to reap.
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    return static_cast<ProcessId>(info.dwProcessId);
}

std::expected<void, std::string> spawn_detached(const std::string& program,
                                                const std::vector<std::string>& args) {
    auto started = spawn_program(program, args);
    if (!started) {
        return std::unexpected(started.error());
    }
    return {};
}

}  // namespace vesk::platform
