#include "audio/route/win/win_audio_policy.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <sstream>

#include "audio/route/route_thread.h"
#include "common/win/wide.h"
#include "support/temp_dir.h"

namespace vesk::audio {
namespace {

// This test program's executable name with every ASCII letter in the other case ("AUDIO_TESTS.EXE").
std::string own_name_in_other_case() {
    std::array<wchar_t, MAX_PATH> path{};
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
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
    const std::vector<std::string> names = {" " + own_name_in_other_case() + " "};
    const auto named = processes_named(*all, names);
    const auto self = std::find_if(named.begin(), named.end(),
                                   [](const RunningProcess& p) { return p.pid == GetCurrentProcessId(); });
    ASSERT_NE(self, named.end()) << names.front();
    EXPECT_TRUE(self->executable.ends_with(".exe")) << self->executable;
}

TEST(WinAudioPolicy, TheFactoryIsThereOrItsAbsenceIsTheFactoryStep) {
    auto policy = win::open_system_audio_policy();
    if (policy) {
        // A Windows that offers it: this program's own preference can be read.
        const auto now =
            (*policy)->persisted_default(GetCurrentProcessId(), RouteFlow::Render, AudioRole::Multimedia);
        EXPECT_TRUE(now) << now.error();
        return;
    }
    // Wine registers no such runtime class.
    const std::string text = policy.error().display_text();
    EXPECT_TRUE(text.starts_with("erro do backend de áudio: roteamento por app (fábrica): ")) << text;
    EXPECT_GT(text.size(), std::string("erro do backend de áudio: roteamento por app (fábrica): ").size());
}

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
    vesk::test::write_text(options.state_path, "ms-teams.exe\tplay\t-\t{0.0.0.00000000}.{b}\n");
    { RouteThread thread(options); }
    std::vector<std::string> lines;
    std::istringstream in(vesk::test::read_text(dir / "falandro.log"));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line.substr(line.find("] ") + 2));
    }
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
