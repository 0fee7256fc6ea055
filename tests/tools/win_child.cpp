// The other process of the Windows platform tests, started by them through spawn_program:
//   args <out> <arg>...      writes every argument it received, each followed by a null byte, to <out>
//   env <out>                writes its environment, one "NAME=value" and a null byte each, to <out>
//   hold <config> <out>      takes the instance lock, listens for requests, writes each to <out> as a line;
//                            "quit" ends it with exit code 0
//   crash <dir> | throw <dir>  installs the crash recorder in <dir>, then dies of an access violation or
//                            of an uncaught exception
// Paths and texts come as UTF-8 the way spawn_program passes them: through the wide command line.

#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/win/wide.h"
#include "platform/fatal_recorder.h"
#include "platform/instance_control.h"
#include "platform/instance_lock.h"
#include "common/utf8_path.h"

namespace {

using namespace vesk;

std::vector<std::string> arguments() {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        out.push_back(win::to_utf8(wide[i]));
    }
    ::LocalFree(wide);
    return out;
}

const char* request_word(platform::InstanceRequest request) {
    switch (request) {
        case platform::InstanceRequest::Quit:
            return "quit";
        case platform::InstanceRequest::ToggleTranslation:
            return "toggle";
        case platform::InstanceRequest::ToggleMute:
            return "mute";
        case platform::InstanceRequest::TranslationTest:
            return "test";
        case platform::InstanceRequest::ShowWindow:
            return "show";
    }
    return "?";
}

int hold(const std::filesystem::path& config, const std::filesystem::path& out) {
    auto lock = platform::InstanceLock::acquire(config);
    if (!lock) {
        (void)files::write(out, "refused: " + lock.error() + "\n");
        return 2;
    }
    auto log = files::AppendFile::create(out, files::Access::Shared);
    std::atomic<bool> quit{false};
    platform::InstanceControl control(config, [&](platform::InstanceRequest request) {
        (void)log->append(std::string(request_word(request)) + "\n");
        if (request == platform::InstanceRequest::Quit) {
            quit = true;
            quit.notify_all();
        }
    });
    (void)log->append("ready\n");
    quit.wait(false);
    return 0;
}

}  // namespace

int main() {
    const auto args = arguments();
    if (args.size() < 3) {
        return 1;
    }
    const std::string& mode = args[1];
    const auto path = path_from_utf8(args[2]);
    if (mode == "args") {
        std::string text;
        for (std::size_t i = 3; i < args.size(); ++i) {
            text += args[i];
            text += '\0';
        }
        return files::write(path, text) ? 0 : 1;
    }
    if (mode == "env") {
        std::string text;
        wchar_t* block = ::GetEnvironmentStringsW();
        for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
            text += win::to_utf8(entry);
            text += '\0';
        }
        ::FreeEnvironmentStringsW(block);
        return files::write(path, text) ? 0 : 1;
    }
    if (mode == "hold" && args.size() >= 4) {
        return hold(path, path_from_utf8(args[3]));
    }
    if (mode == "crash") {
        platform::install_fatal_recorder(path);
        // Read back through volatile, so the compiler cannot see the null it is.
        volatile std::uintptr_t nowhere = 0;
        *reinterpret_cast<volatile int*>(nowhere) = 1;
        return 0;
    }
    if (mode == "throw") {
        platform::install_fatal_recorder(path);
        throw std::runtime_error("falha de teste");
    }
    return 1;
}
