// The Windows program run whole on the desktop session's screen, with Wine's X11 driver and the private
// sound server's devices: its icon in Wine's tray, a click there toggling translation, the hotkeys doing
// their work, and "Sair" chosen from the icon's menu ending the run with exit code 0.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/device_matching.h"
#include "audio/wasapi/wasapi_backend.h"
#include "common/win/wide.h"
#include "support/poll.h"
#include "support/temp_dir.h"
#include "support/win/desktop.h"
#include "support/win/unix_shell.h"

namespace vesk::app {
namespace {

using namespace std::chrono_literals;

// The program as Windows names it: the build gives its Unix path.
std::string program_path() {
    return test::windows_path_of(FALANDRO_EXE);
}


class ProgramTrayTest : public ::testing::Test {
  protected:
    // A skip here also skips the test body, but TearDown still runs, with process still null.
    void SetUp() override {
        const auto playback = backend.list_devices(audio::DeviceKind::Playback);
        if (!playback || !audio::resolve_in(*playback, audio::DeviceKind::Playback, "CABLE-A Input")) {
            GTEST_SKIP() << "no private sound server behind Wine's audio driver (scripts/sound-server)";
        }
    }
    void TearDown() override {
        if (process != nullptr) {
            // A zero timeout only asks whether the process is still running, as it is when a test
            // stopped halfway.
            if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
                // Termination is asynchronous, so the wait that follows gives the process time to
                // let go of its files before dir is removed.
                TerminateProcess(process, 99);
                WaitForSingleObject(process, 10000);
            }
            CloseHandle(process);
        }
    }

    void start() {
        // The stream is a temporary, closed at the end of this statement, so the configuration is
        // complete on disk before the program starts.
        std::ofstream(dir / "config.toml", std::ios::binary)
            << "engine = \"echo\"\ncues = false\necho_guard = \"off\"\nmic = \"Test Microphone\"\n"
               "output = \"CABLE-A Input\"\nheadphones = \"Test Speakers\"\n";
        // Both paths are quoted because they may contain spaces. CreateProcessW may write into its
        // command line, so it needs a modifiable string, not a literal.
        std::wstring command = L"\"" + win::to_wide(program_path()) + L"\" --config \"" +
                               (dir / "config.toml").wstring() + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                   &info));
        // The thread handle has no further use; the process handle is kept for the final wait and
        // for TearDown, which closes it.
        CloseHandle(info.hThread);
        process = info.hProcess;
    }

    // Reads the whole file on each call. A file that does not exist yet gives an empty string, so
    // waiting can begin before the program has created it.
    std::string log() const {
        std::ifstream in(dir / "falandro.log", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Searches from the start of the log, so a text written earlier matches at once; to tell a
    // second occurrence from the first, use count_in_log.
    bool wait_for_log(const std::string& text, std::chrono::milliseconds bound = 60s) const {
        return test::eventually([&] { return log().find(text) != std::string::npos; }, bound, 50ms);
    }
    std::size_t count_in_log(const std::string& text) const {
        const std::string all = log();
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
            ++n;
        }
        return n;
    }

    audio::wasapi::WasapiBackend backend;
    test::TempDir dir;
    HANDLE process = nullptr;
};

TEST_F(ProgramTrayTest, TheIconsClickTheHotkeysAndSairFromTheMenu) {
    // Taken before the program starts, so that the icons already in the tray can be told from the
    // new one.
    const auto before = test::wine_tray_icons();
    start();
    ASSERT_TRUE(wait_for_log("ícone na bandeja pronto")) << log();
    // The icon can be there before the engine is; the click waits for both.
    ASSERT_TRUE(wait_for_log("[saída] motor pronto")) << log();
    std::vector<HWND> ours;
    ASSERT_TRUE(test::eventually(
        [&] {
            // Each attempt starts afresh, otherwise the same window would be added again on every
            // poll and the size would pass 1.
            ours.clear();
            for (HWND w : test::wine_tray_icons()) {
                if (std::find(before.begin(), before.end(), w) == before.end()) {
                    ours.push_back(w);
                }
            }
            return ours.size() == 1;
        },
        10s, 50ms));
    RECT rect{};
    ASSERT_TRUE(GetWindowRect(ours[0], &rect));
    // The icon's centre in screen coordinates: edges at 100 and 124 give 112.
    const std::string at =
        std::to_string((rect.left + rect.right) / 2) + " " + std::to_string((rect.top + rect.bottom) / 2);

    // A left click on the screen toggles translation, once.
    ASSERT_TRUE(test::unix_shell("xdotool mousemove " + at + " click 1"));
    ASSERT_TRUE(wait_for_log("tradução LIGADA", 10s)) << log();

    // The hotkeys, pressed anywhere: translation back off, then the emergency mute.
    test::send_keys({{VK_CONTROL, true}, {VK_MENU, true}, {'T', true}, {'T', true}, {'T', false}, {VK_MENU, false},
                     {VK_CONTROL, false}});
    // The T above goes down twice before it comes up, as keyboard repeat does for a held key.
    EXPECT_TRUE(wait_for_log("tradução desligada", 10s)) << log();
    test::send_keys({{VK_CONTROL, true}, {VK_MENU, true}, {'M', true}, {'M', false}, {VK_MENU, false},
                     {VK_CONTROL, false}});
    EXPECT_TRUE(wait_for_log("saída EMUDECIDA pelo atalho", 10s)) << log();
    // Leaves time for an unwanted second toggle to reach the log before the counts are taken.
    std::this_thread::sleep_for(300ms);
    // One from the click. Had the repeated T counted as a second press, translation would have
    // come on again and this would be 2.
    EXPECT_EQ(count_in_log("tradução LIGADA"), 1U) << log();
    EXPECT_EQ(count_in_log("tradução desligada"), 1U) << "a held key is one press: " << log();

    // The right button opens the menu; its last item is "Sair".
    ASSERT_TRUE(test::unix_shell("xdotool mousemove " + at + " click 3 && sleep 1 && xdotool key Up && "
                                 "sleep 0.3 && xdotool key Return"));
    // Up in a freshly opened menu wraps round to the last item and Return chooses it. The process
    // handle is signaled once the program has ended.
    ASSERT_EQ(WaitForSingleObject(process, 30000), WAIT_OBJECT_0) << log();
    // Starts at a value other than 0, so a failed query cannot pass for a normal exit.
    DWORD code = 99;
    GetExitCodeProcess(process, &code);
    EXPECT_EQ(code, 0U);
    // Read after the process has ended, so nothing can be appended later: this must be the very
    // last line.
    EXPECT_TRUE(log().ends_with("saindo\n")) << log();
}

}  // namespace
}  // namespace vesk::app
