// The Windows program run whole under Wine on the private sound server's devices (scripts/sound-server,
// reached through Wine's PulseAudio driver): the echo engine, speech into the microphone, the echoed voice
// on "CABLE-A Output", and the system's close requests ending the run as "Sair" does.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_format.h"
#include "audio/device_matching.h"
#include "audio/wasapi/wasapi_backend.h"
#include "common/win/wide.h"
#include "support/poll.h"
#include "support/temp_dir.h"
#include "support/win/unix_shell.h"
#include "common/utf8_path.h"

namespace vesk::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The program as Windows names it: the build gives its Unix path.
std::string program_path() {
    return test::windows_path_of(FALANDRO_EXE);
}

// A sentence spoken by the host's espeak-ng, at 48 kHz mono, scaled to a talker's level.
std::vector<float> spoken_sentence() {
    // The temporary folder is a Windows one; the Unix side writes to /tmp and the test reads it through Z:.
    const std::string wav = "/tmp/falandro-win-run-" + std::to_string(GetCurrentProcessId()) + ".wav";
    if (!test::unix_shell("espeak-ng -v pt-br -s 150 -w " + wav + ".raw.wav 'Bom dia, vamos começar a reunião.'" +
                              " && sox " + wav + ".raw.wav -r 48000 -b 16 -c 1 -e signed-integer " + wav +
                              " norm -12 && rm -f " + wav + ".raw.wav",
                          20s)) {
        return {};
    }
    const auto path = path_from_utf8("Z:" + wav);
    const std::string bytes = test::read_text(path);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    // sox writes the plain 44-byte header before the samples.
    if (bytes.size() <= 44) {
        return {};
    }
    std::vector<float> out((bytes.size() - 44) / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::int16_t s = 0;
        std::memcpy(&s, bytes.data() + 44 + 2 * i, 2);
        out[i] = static_cast<float>(s) / 32768.0f;
    }
    return out;
}

// Whether a 10 ms block carries voice, and how many of a recording's blocks do.
constexpr std::size_t kBlock = 480;
bool voiced(std::span<const float> block) {
    return audio::rms(block) > 0.01f;
}
std::size_t voiced_blocks(const std::vector<float>& samples) {
    std::size_t n = 0;
    for (std::size_t at = 0; at + kBlock <= samples.size(); at += kBlock) {
        n += voiced(std::span<const float>(samples).subspan(at, kBlock)) ? 1u : 0u;
    }
    return n;
}

// The program started with its own configuration, its standard streams to files in its folder.
class RunningProgram {
  public:
    RunningProgram(const std::filesystem::path& config, const std::filesystem::path& out) {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        output_ = CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
        std::wstring command = L"\"" + win::to_wide(program_path()) + L"\" --config \"" + config.wstring() + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nullptr;
        startup.hStdOutput = output_;
        startup.hStdError = output_;
        PROCESS_INFORMATION info{};
        if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
            CloseHandle(info.hThread);
            process_ = info.hProcess;
            id_ = info.dwProcessId;
        }
    }
    ~RunningProgram() {
        if (process_ != nullptr) {
            if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
                TerminateProcess(process_, 99);
                WaitForSingleObject(process_, 10000);
            }
            CloseHandle(process_);
        }
        if (output_ != INVALID_HANDLE_VALUE) {
            CloseHandle(output_);
        }
    }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    bool started() const { return process_ != nullptr; }
    DWORD id() const { return id_; }

    // The exit code once it ended within the bound.
    std::optional<DWORD> wait(std::chrono::milliseconds bound) const {
        if (WaitForSingleObject(process_, static_cast<DWORD>(bound.count())) != WAIT_OBJECT_0) {
            return std::nullopt;
        }
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        return code;
    }

    // Its top-level windows, as taskkill and the end of the session find them.
    std::vector<HWND> windows() const {
        struct Search {
            DWORD id;
            std::vector<HWND> found;
        } search{id_, {}};
        EnumWindows(
            [](HWND window, LPARAM data) -> BOOL {
                auto* s = reinterpret_cast<Search*>(data);
                DWORD owner = 0;
                GetWindowThreadProcessId(window, &owner);
                if (owner == s->id) {
                    s->found.push_back(window);
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&search));
        return search.found;
    }

  private:
    HANDLE process_ = nullptr;
    HANDLE output_ = INVALID_HANDLE_VALUE;
    DWORD id_ = 0;
};

// Runs a Windows command line and waits for its end; its exit code, or nothing when it did not start or end.
std::optional<DWORD> run_command(std::wstring command) {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &info)) {
        return std::nullopt;
    }
    CloseHandle(info.hThread);
    std::optional<DWORD> code;
    if (WaitForSingleObject(info.hProcess, 30000) == WAIT_OBJECT_0) {
        DWORD c = 0;
        GetExitCodeProcess(info.hProcess, &c);
        code = c;
    }
    CloseHandle(info.hProcess);
    return code;
}

class WindowsProgramRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto playback = backend.list_devices(audio::DeviceKind::Playback);
        if (!playback || !audio::resolve_in(*playback, audio::DeviceKind::Playback, "CABLE-A Input") ||
            !audio::resolve_in(*playback, audio::DeviceKind::Playback, "Test Microphone Feed")) {
            GTEST_SKIP() << "no private sound server behind Wine's audio driver (scripts/sound-server)";
        }
        config = dir / "config.toml";
    }

    std::unique_ptr<RunningProgram> start(const std::string& settings) {
        std::ofstream(config, std::ios::binary)
            << "engine = \"echo\"\ncues = false\necho_guard = \"off\"\nmic = \"Test Microphone\"\n"
               "output = \"CABLE-A Input\"\nheadphones = \"Test Speakers\"\n"
            << settings;
        auto program = std::make_unique<RunningProgram>(config, dir / "saida.txt");
        EXPECT_TRUE(program->started());
        return program;
    }

    std::string log() const { return test::read_text(dir / "falandro.log"); }
    bool wait_for_log(const std::string& text, std::chrono::milliseconds bound = 60s) const {
        return test::eventually([&] { return log().find(text) != std::string::npos; }, bound, 50ms);
    }

    // What the run leaves behind when it ends as "Sair" does: both directions' session figures, then the
    // last line.
    void expect_left_like_quit() const {
        const std::string text = log();
        EXPECT_NE(text.find("[saída] métricas da sessão: falas "), std::string::npos) << text;
        EXPECT_NE(text.find("[entrada] métricas da sessão: falas "), std::string::npos) << text;
        EXPECT_TRUE(text.ends_with("saindo\n")) << text;
    }

    audio::wasapi::WasapiBackend backend;
    test::TempDir dir;
    std::filesystem::path config;
};

TEST_F(WindowsProgramRunTest, SpeechComesBackEchoedAndTaskkillLeavesLikeQuit) {
    const auto sentence = spoken_sentence();
    ASSERT_GT(sentence.size(), 48000u) << "espeak-ng and sox on the host make the test's sentence";

    auto program = start("start_translating = true\neconomy = false\n");
    ASSERT_TRUE(wait_for_log("[saída] motor pronto")) << log();
    EXPECT_NE(log().find("entrada ativa: CABLE-B Output → fone"), std::string::npos) << log();

    auto listener = backend.open_capture("CABLE-A Output", {});
    ASSERT_TRUE(listener) << listener.error().display_text();
    auto mouth = backend.open_playback("Test Microphone Feed", {.buffer = 40ms, .fill_target = 20ms});
    ASSERT_TRUE(mouth) << mouth.error().display_text();
    (*mouth)->set_policy(audio::PlayoutPolicy::pass_through());
    // Let the streams settle, then forget what came before the speech.
    std::this_thread::sleep_for(1s);
    std::vector<float> heard;
    (void)(*listener)->read(heard, 0ms);
    heard.clear();

    // The sentence in real time, 10 ms at a time, then the echo's half second and the way back.
    const auto written_at = Clock::now();
    auto next = written_at;
    for (std::size_t at = 0; at < sentence.size(); at += 480) {
        const std::size_t n = std::min<std::size_t>(480, sentence.size() - at);
        (void)(*mouth)->write(std::span<const float>(sentence.data() + at, n));
        next += 10ms;
        std::this_thread::sleep_until(next);
        (void)(*listener)->read(heard, 0ms);
    }
    const auto until = Clock::now() + 3s;
    while (Clock::now() < until) {
        (void)(*listener)->read(heard, 20ms);
    }
    // The first 10 ms of the voice on the cable, counted from the first write.
    std::optional<std::size_t> onset;
    for (std::size_t at = 0; at + kBlock <= heard.size(); at += kBlock) {
        if (voiced(std::span<const float>(heard).subspan(at, kBlock))) {
            onset = at;
            break;
        }
    }
    ASSERT_TRUE(onset) << "nothing of the sentence came out of CABLE-A Output";
    const auto delay_ms = static_cast<double>(*onset) / 48.0;
    // The echo engine holds every frame for half a second: nothing of the voice comes back sooner.
    EXPECT_GE(delay_ms, 450.0);
    EXPECT_LE(delay_ms, 2500.0);
    // Most of the sentence came through, not a click of it.
    const std::size_t voiced_heard = voiced_blocks(heard);
    const std::size_t voiced_said = voiced_blocks(sentence);
    EXPECT_GE(voiced_heard * 10, voiced_said * 7) << voiced_heard << " of " << voiced_said << " voiced blocks";
    RecordProperty("echo_delay_ms", static_cast<int>(delay_ms));
    std::printf("echo delay %.0f ms, voiced blocks %zu of %zu\n", delay_ms, voiced_heard, voiced_said);

    // taskkill without /F posts WM_CLOSE to the program's windows.
    ASSERT_FALSE(program->windows().empty()) << "the program has no window for the system's close requests";
    EXPECT_EQ(run_command(L"taskkill /PID " + std::to_wstring(program->id())), 0u);
    EXPECT_EQ(program->wait(30s), 0u);
    expect_left_like_quit();
}

TEST_F(WindowsProgramRunTest, TheEndOfTheSessionLeavesLikeQuitBeforeTheSystemEndsTheProcess) {
    auto program = start("");
    ASSERT_TRUE(wait_for_log("[saída] motor pronto")) << log();
    const auto windows = program->windows();
    ASSERT_FALSE(windows.empty());
    // Logging off asks every top-level window first, then tells it; the process is ended right after the
    // answer to WM_ENDSESSION, so the run must have let go by then.
    for (const HWND window : windows) {
        DWORD_PTR may_end = 0;
        ASSERT_NE(SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 5000,
                                      &may_end),
                  0);
        EXPECT_NE(may_end, 0u);
    }
    for (const HWND window : windows) {
        DWORD_PTR ignored = 0;
        SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 10000, &ignored);
    }
    expect_left_like_quit();
    EXPECT_EQ(program->wait(30s), 0u);
}

TEST_F(WindowsProgramRunTest, WithoutTheAudioPolicyRoutingIsAWarningAndTheRunGoesOn) {
    auto program = start("route_apps = [\"ms-teams.exe\"]\n");
    // Wine registers no audio policy configuration factory.
    ASSERT_TRUE(wait_for_log(
        "aviso: roteamento por app indisponível (erro do backend de áudio: roteamento por app (fábrica): "))
        << log();
    EXPECT_NE(log().find("). Configure o app de chamada manualmente (Configurações → Som → Mixer de volume).\n"),
              std::string::npos)
        << log();
    ASSERT_TRUE(wait_for_log("[saída] motor pronto")) << log();
    EXPECT_EQ(run_command(L"taskkill /PID " + std::to_wstring(program->id())), 0u);
    EXPECT_EQ(program->wait(30s), 0u);
    expect_left_like_quit();
}

}  // namespace
}  // namespace vesk::app
