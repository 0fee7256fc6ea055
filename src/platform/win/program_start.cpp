#include "platform/program_start.h"

#include <windows.h>

#include <shellapi.h>

#include <cstdio>

#include "platform/win/win_desktop.h"

namespace vesk::platform {

namespace {

std::string utf8_from_wide(const wchar_t* text) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) {
        return {};
    }
    std::string out(static_cast<std::size_t>(size - 1), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

bool handed_over(DWORD which) {
    const HANDLE handle = ::GetStdHandle(which);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

}  // namespace

std::vector<std::string> program_arguments(int /*argc*/, char** /*argv*/) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> args;
    if (wide == nullptr) {
        return args;
    }
    for (int i = 1; i < count; ++i) {
        args.push_back(utf8_from_wide(wide[i]));
    }
    ::LocalFree(wide);
    return args;
}

void connect_standard_streams() {
    const bool out = handed_over(STD_OUTPUT_HANDLE);
    const bool err = handed_over(STD_ERROR_HANDLE);
    if ((!out || !err) && ::AttachConsole(ATTACH_PARENT_PROCESS)) {
        if (!out) {
            (void)std::freopen("CONOUT$", "w", stdout);
        }
        if (!err) {
            (void)std::freopen("CONOUT$", "w", stderr);
        }
    }
    // The program's texts are UTF-8; a console shows them as such only when told.
    ::SetConsoleOutputCP(CP_UTF8);
}

bool started_on_a_desktop() {
    return !win_backend::no_interactive_desktop();
}

}  // namespace vesk::platform
