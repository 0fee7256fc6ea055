/*
 * Exercises the Windows side of per-app audio routing against the real system: the process list,
 * the opening of the audio policy factory, and the routing thread when that factory is missing.
 * Whether the factory exists depends on the machine, so the tests accept either outcome or skip. A
 * failure to open must still be reported as the factory step, and the routing thread must turn it
 * into one warning with manual instructions.
 */
#include "audio/route/win/win_audio_policy.h"

#include <windows.h>

#include <objbase.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "audio/route/route_thread.h"
#include "common/win/wide.h"
#include "support/case_name.h"
#include "support/temp_dir.h"

namespace vesk::audio {
namespace {

// This test program's executable name with every ASCII letter in the other case ("AUDIO_TESTS.EXE").
std::string own_name_in_other_case() {
    std::array<wchar_t, MAX_PATH> path{};
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // Built from the returned length, so the unused zeros of the array stay out of the name.
    std::string name = std::filesystem::path(std::wstring(path.data(), length)).filename().string();
    for (char& c : name) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return name;
}

TEST(WinAudioPolicy, TheProcessSnapshotFindsThisProgramByItsNameInAnotherCase) {
    const auto all = win::running_processes();
    ASSERT_TRUE(all) << all.error();
    EXPECT_GT(all->size(), 1u);
    // The spaces around the name are deliberate: matching has to ignore them as well as the case.
    const std::vector<std::string> names = {" " + own_name_in_other_case() + " "};
    const auto named = processes_named(*all, names);
    // Looked up by process id, since another process may be running under the same name.
    const auto self = std::find_if(named.begin(), named.end(),
                                   [](const RunningProcess& p) { return p.pid == GetCurrentProcessId(); });
    ASSERT_NE(self, named.end()) << names.front();
    EXPECT_TRUE(self->executable.ends_with(".exe")) << self->executable;
}

struct ApartmentCase {
    const char* name;
    std::optional<DWORD> joined_before;  // the thread's apartment before the policy is opened, if any
};

class WinAudioPolicyTest : public ::testing::TestWithParam<ApartmentCase> {};

// A thread already in a single-threaded apartment keeps it (COM answers RPC_E_CHANGED_MODE): there too only
// the factory may be missing, never COM.
TEST_P(WinAudioPolicyTest, TheFactoryIsThereOrItsAbsenceIsTheFactoryStep) {
    std::string failure;
    bool read_own = false;
    // COM apartments belong to a thread, so each case gets a new one that has joined none; on the
    // test's own thread one case could affect the next.
    std::thread([&] {
        // With no apartment to join, E_FAIL stands in for the result, so the SUCCEEDED check below
        // skips CoUninitialize. Only a successful CoInitializeEx may be balanced by it.
        const HRESULT joined =
            GetParam().joined_before ? CoInitializeEx(nullptr, *GetParam().joined_before) : E_FAIL;
        {
            // The inner scope destroys the policy, and whatever COM objects it holds, before
            // CoUninitialize closes the apartment joined above.
            auto policy = win::open_system_audio_policy();
            if (policy) {
                read_own =
                    (*policy)
                        ->persisted_default(GetCurrentProcessId(), RouteFlow::Render, AudioRole::Multimedia)
                        .has_value();
            } else {
                failure = policy.error().display_text();
            }
        }
        if (SUCCEEDED(joined)) {
            CoUninitialize();
        }
    }).join();
    if (failure.empty()) {
        EXPECT_TRUE(read_own) << "a Windows that offers the factory reads this program's own preference";
        return;
    }
    // Wine registers no such runtime class.
    const std::string prefix = "erro do backend de áudio: roteamento por app (fábrica): ";
    EXPECT_TRUE(failure.starts_with(prefix)) << failure;
    // Something must follow the prefix: the cause itself, not just the name of the step.
    EXPECT_GT(failure.size(), prefix.size()) << failure;
}

INSTANTIATE_TEST_SUITE_P(Cases, WinAudioPolicyTest,
                         ::testing::Values(ApartmentCase{"NoApartmentYet", std::nullopt},
                                           ApartmentCase{"Multithreaded", COINIT_MULTITHREADED},
                                           ApartmentCase{"SingleThreaded", COINIT_APARTMENTTHREADED}),
                         vesk::test::name_field);

TEST(WinAudioPolicy, WithoutTheFactoryTheThreadSaysHowToRouteByHandAndEnds) {
    if (win::open_system_audio_policy()) {
        GTEST_SKIP() << "this Windows offers the audio policy factory";
    }
    vesk::test::TempDir dir;
    RouteThreadOptions options;
    options.route_apps = {"ms-teams.exe"};
    options.targets = {"{0.0.1.00000000}.{a}", "{0.0.0.00000000}.{b}"};
    options.state_path = dir / "routing.state";
    options.log = AppLog::open(dir / "falandro.log");
    // An entry as left by an earlier run, so that the last check has a file that could wrongly be
    // removed.
    vesk::test::write_text(options.state_path, "ms-teams.exe\tplay\t-\t{0.0.0.00000000}.{b}\n");
    { RouteThread thread(options); }
    const auto lines = vesk::test::log_lines(dir / "falandro.log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(
        "aviso: roteamento por app indisponível (erro do backend de áudio: roteamento por app (fábrica): "))
        << lines[0];
    EXPECT_TRUE(
        lines[0].ends_with("). Configure o app de chamada manualmente (Configurações → Som → Mixer de "
                           "volume)."))
        << lines[0];
    // Nothing could be undone, so nothing was: the next run that can will.
    EXPECT_TRUE(std::filesystem::exists(options.state_path));
}

}  // namespace
}  // namespace vesk::audio
