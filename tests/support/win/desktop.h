#pragma once

// Helpers of the Windows desktop cases, which run on the desktop session's screen with Wine's X11 driver:
// pumping the test thread's messages, the icons in Wine's tray, the keyboard through SendInput, and another program holding a hotkey.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "common/win/wide.h"
#include "platform/paths.h"

namespace vesk::test {

// Dispatches the thread's messages until `done` holds; false when it never did within the bound.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

inline void pump_for(std::chrono::milliseconds time) {
    pump_until([] { return false; }, time);
}

// The windows Wine's X11 driver draws the tray's icons in, when no tray of the X desktop takes them.
inline std::vector<HWND> wine_tray_icons() {
    std::vector<HWND> icons;
    HWND tray = FindWindowW(L"__winex11_standalone_tray", nullptr);
    for (HWND child = tray != nullptr ? FindWindowExW(tray, nullptr, nullptr, nullptr) : nullptr; child != nullptr;
         child = FindWindowExW(tray, child, nullptr, nullptr)) {
        icons.push_back(child);
    }
    return icons;
}

// Key presses and releases as the keyboard gives them, by virtual key.
inline UINT send_keys(std::initializer_list<std::pair<WORD, bool>> keys) {
    std::vector<INPUT> inputs;
    for (const auto& [key, down] : keys) {
        INPUT input{};
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = key;
        input.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
        inputs.push_back(input);
    }
    return SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

// Another program holding a combination (tests/tools/win_hotkey_holder.cpp), until this goes away.
class HotkeyHolder {
  public:
    HotkeyHolder(UINT modifiers, UINT key, const std::filesystem::path& out) : out_(out) {
        const auto dir = platform::executable_dir().value_or(std::filesystem::path());
        std::wstring command = L"\"" + (dir / "vesk-win-hotkey-holder.exe").wstring() + L"\" " +
                               std::to_wstring(modifiers) + L" " + std::to_wstring(key) + L" \"" + out.wstring() +
                               L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
            CloseHandle(info.hThread);
            process_ = info.hProcess;
        }
    }
    ~HotkeyHolder() {
        if (process_ != nullptr) {
            TerminateProcess(process_, 0);
            WaitForSingleObject(process_, 10000);
            CloseHandle(process_);
        }
    }
    HotkeyHolder(const HotkeyHolder&) = delete;
    HotkeyHolder& operator=(const HotkeyHolder&) = delete;

    // "held" or "refused" once it has tried; empty when it never said.
    std::string answer(std::chrono::milliseconds bound = std::chrono::seconds(20)) const {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (process_ != nullptr && std::chrono::steady_clock::now() < end) {
            std::ifstream in(out_, std::ios::binary);
            std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            if (!text.empty()) {
                return text;
            }
            Sleep(20);
        }
        return {};
    }

  private:
    std::filesystem::path out_;
    HANDLE process_ = nullptr;
};

}  // namespace vesk::test
