/*
 * Drives RouteThread with a PolicyRouter whose policy is a fake, and judges it by the log lines it
 * writes and the preferences it leaves behind. A typical test seeds the shared fake state, starts
 * the thread, waits for a log line or for a few ticks, stops it and checks what was put back. The
 * test and the thread use that state at the same time, so its process list and failure switches
 * are changed under its mutex. The log and the state file live in the fixture's temporary
 * directory.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "audio/fake_audio_policy.h"
#include "audio/platform_words.h"
#include "audio/route/policy_router.h"
#include "audio/route/route_error.h"
#include "audio/route/route_thread.h"
#include "support/temp_dir.h"

namespace vesk::audio {
namespace {

using namespace std::chrono_literals;
using test::kCableAOutput;
using test::kCableBInput;
using test::kSpeakers;

// The routing thread with the Windows router against a fake policy, its log read back without the time
// stamps.
class PolicyRouteThreadTest : public ::testing::Test {
  protected:
    RouteThreadOptions options(std::vector<std::string> apps, RouteTargets targets) {
        RouteThreadOptions o;
        o.route_apps = std::move(apps);
        o.targets = std::move(targets);
        o.state_path = dir / "routing.state";
        o.log = log;
        // The lambda copies the state pointer and the path when it is made, so state_path has to
        // be filled in first. Each call builds a new router with a fake policy of its own over the
        // same shared state, which lets the test see what the thread's router did.
        o.router = [s = state, path = o.state_path]() -> std::expected<std::unique_ptr<Router>, AudioError> {
            return std::make_unique<PolicyRouter>(path, std::make_unique<test::FakeAudioPolicy>(s));
        };
        // Short enough that a 100 ms sleep in a test spans about five ticks.
        o.tick = 20ms;
        return o;
    }
    std::vector<std::string> lines() {
        return vesk::test::log_lines(dir / "falandro.log");
    }
    // Reads the log afresh and compares whole lines, so a warning that merely contains the text is
    // no match.
    bool logged(const std::string& line) {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    // Polls because the line is written by the routing thread at a moment of its own: up to 500
    // rounds of 10 ms, about five seconds. The final look gives the result, so a line that lands
    // during the last sleep still counts.
    bool wait_for(const std::string& line) {
        for (int i = 0; i < 500 && !logged(line); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        return logged(line);
    }

    // The order matters: log opens a file inside dir, and members are destroyed in reverse, so the
    // directory goes last.
    vesk::test::TempDir dir;
    AppLogPtr log = AppLog::open(dir / "falandro.log");
    std::shared_ptr<test::FakePolicyState> state = std::make_shared<test::FakePolicyState>();
};

TEST_F(PolicyRouteThreadTest, RoutesWhileRunningAndPutsBackWhenStopped) {
    {
        std::lock_guard lock(state->mutex);
        state->processes = {{"MS-Teams.exe", 100}};
    }
    // Only the speaker of pid 100 has an earlier device. Its microphone and the later pid 300 have
    // none, so both ways of putting back are covered: setting the old device and removing the
    // preference.
    state->prefer(100, RouteFlow::Render, kSpeakers);
    RouteThread thread(options({"ms-teams.exe", " Zoom.exe "}, {kCableAOutput, kCableBInput}));
    ASSERT_TRUE(wait_for("roteado: MS-Teams.exe (pid 100)"));
    EXPECT_EQ(state->preferred(100, RouteFlow::Render), kCableBInput);
    EXPECT_EQ(state->preferred(100, RouteFlow::Capture), kCableAOutput);

    // A program started later is routed at a later tick.
    {
        std::lock_guard lock(state->mutex);
        state->processes.push_back({"zoom.exe", 300});
    }
    ASSERT_TRUE(wait_for("roteado: zoom.exe (pid 300)"));
    // The dash stands for no earlier preference, and the name is the running process's spelling,
    // not the " Zoom.exe " of the options.
    EXPECT_NE(vesk::test::read_text(dir / "routing.state").find("zoom.exe\tplay\t-\t" + kCableBInput),
              std::string::npos);

    // Putting back is finished once stop returns, so the checks below need no waiting.
    thread.stop();
    EXPECT_EQ(state->preferred(100, RouteFlow::Render), kSpeakers);
    EXPECT_FALSE(state->preferred(100, RouteFlow::Capture));
    EXPECT_FALSE(state->preferred(300, RouteFlow::Render));
    EXPECT_FALSE(std::filesystem::exists(dir / "routing.state"));
    // The whole log is compared, so a second line for a process already routed would fail here.
    // The first line shows the names as configured but trimmed, the others as the system spells
    // them.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "roteamento por app ligado para ms-teams.exe, Zoom.exe (microfone → cabo do VESK, "
                           "alto-falante → cabo do VESK)",
                           "roteado: MS-Teams.exe (pid 100)",
                           "roteado: zoom.exe (pid 300)",
                           "roteamento: apps de chamada devolvidos aos dispositivos de antes",
                       }));
}

TEST_F(PolicyRouteThreadTest, WithOnlyTheSpeakerTheMicrophoneIsLeftAlone) {
    {
        std::lock_guard lock(state->mutex);
        state->processes = {{"Discord.exe", 100}};
    }
    // The first target is for the microphone and the second for the speaker; an empty one turns
    // that flow off.
    RouteThread thread(options({"discord.exe"}, {std::nullopt, kCableBInput}));
    ASSERT_TRUE(wait_for("roteado: Discord.exe (pid 100)"));
    thread.stop();
    EXPECT_EQ(
        lines().front(),
        "roteamento por app ligado para discord.exe (microfone → sem mudança, alto-falante → cabo do VESK)");
    std::lock_guard lock(state->mutex);
    // The list also holds the sets made while stopping, so neither routing nor putting back may
    // touch the capture flow.
    for (const auto& set : state->sets) {
        EXPECT_NE(set.find(" play "), std::string::npos) << set;
    }
}

TEST_F(PolicyRouteThreadTest, WithNothingToRouteOnlyTheLeftoversAreUndoneAndNothingElseIsSaid) {
    {
        std::lock_guard lock(state->mutex);
        state->processes = {{"Discord.exe", 100}};
    }
    state->prefer(100, RouteFlow::Render, kCableBInput);
    vesk::test::write_text(dir / "routing.state",
                           "Discord.exe\tplay\t" + kSpeakers + "\t" + kCableBInput + "\n");
    // No program is named, yet the old state file is still dealt with. Stopping at once must not
    // skip that step.
    RouteThread thread(options({}, {kCableAOutput, kCableBInput}));
    thread.stop();
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "roteamento: desfeitas 1 preferências que sobraram de uma execução anterior"}));
    EXPECT_EQ(state->preferred(100, RouteFlow::Render), kSpeakers);
    EXPECT_FALSE(std::filesystem::exists(dir / "routing.state"));
}

TEST_F(PolicyRouteThreadTest, ASetThatFailsIsRetriedAtTheNextTick) {
    {
        std::lock_guard lock(state->mutex);
        state->processes = {{"Discord.exe", 100}};
        // Makes each set fail while listing and reading still work, so the process is found at
        // every tick but never gets routed.
        state->failing["set"] = "Acesso negado (0x80070005)";
    }
    RouteThread thread(options({"discord.exe"}, {kCableAOutput, kCableBInput}));
    std::this_thread::sleep_for(100ms);  // several ticks
    EXPECT_FALSE(logged("roteado: Discord.exe (pid 100)")) << "nothing was set";
    {
        std::lock_guard lock(state->mutex);
        state->failing.clear();
    }
    ASSERT_TRUE(wait_for("roteado: Discord.exe (pid 100)"));
    EXPECT_EQ(state->preferred(100, RouteFlow::Capture), kCableAOutput);
    thread.stop();
    // Routing one flow failing is silent: no warning lines.
    for (const auto& line : lines()) {
        EXPECT_FALSE(line.starts_with("aviso:")) << line;
    }
}

TEST_F(PolicyRouteThreadTest, IdenticalErrorsInARowAreLoggedOnce) {
    // Replaces the text of the failing process list while the thread runs, hence the lock on each
    // call.
    const auto fail = [&](const char* text) {
        std::lock_guard lock(state->mutex);
        state->failing["processes"] = text;
    };
    fail("Acesso negado");
    RouteThread thread(options({"discord.exe"}, {kCableAOutput, kCableBInput}));
    const std::string warning =
        "aviso: roteamento por app: erro do backend de áudio: roteamento por app (processos): Acesso negado";
    ASSERT_TRUE(wait_for(warning));
    std::this_thread::sleep_for(100ms);
    fail("Memória insuficiente");
    // Waiting here makes sure that a tick has seen the second text. Without it the next change
    // could overwrite it unseen, and the first error would look like one unbroken row.
    ASSERT_TRUE(
        wait_for("aviso: roteamento por app: erro do backend de áudio: roteamento por app (processos): "
                 "Memória insuficiente"));
    fail("Acesso negado");
    // A sleep, since wait_for would return at once: the same warning is already in the log from
    // the first round.
    std::this_thread::sleep_for(100ms);
    thread.stop();
    const auto all = lines();
    EXPECT_EQ(std::count(all.begin(), all.end(), warning), 2) << "once, and again after a different one";
}

TEST_F(PolicyRouteThreadTest, FailuresToPutBackAreWarningsEach) {
    {
        std::lock_guard lock(state->mutex);
        state->processes = {{"Discord.exe", 100}, {"Zoom.exe", 300}};
    }
    RouteThread thread(options({"discord.exe", "zoom.exe"}, {std::nullopt, kCableBInput}));
    // Both programs must be routed before the failure is switched on, so that it hits the putting
    // back and not the routing.
    ASSERT_TRUE(wait_for("roteado: Zoom.exe (pid 300)"));
    {
        std::lock_guard lock(state->mutex);
        state->failing_sets.insert({300, RouteFlow::Render});
    }
    thread.stop();
    const auto all = lines();
    EXPECT_EQ(
        all.back(),
        "aviso: não deu para desfazer o roteamento de Zoom.exe (300): erro do backend de áudio: roteamento "
        "por app (definir): Elemento não encontrado (0x80070490)");
    // One failure is enough to hold back the closing line, although Discord.exe did get its old
    // state back.
    EXPECT_FALSE(logged("roteamento: apps de chamada devolvidos aos dispositivos de antes"));
    EXPECT_FALSE(state->preferred(100, RouteFlow::Render));
}

TEST_F(PolicyRouteThreadTest, AFailedUndoIsAWarningAndRoutingGoesOn) {
    vesk::test::write_text(dir / "routing.state", "Discord.exe\tplay\t-\t" + kCableBInput + "\n");
    {
        std::lock_guard lock(state->mutex);
        state->processes = {{"Discord.exe", 100}};
        // Undoing has to read the present preference before it can decide, so a failing read stops
        // it.
        state->failing["get"] = "Acesso negado";
    }
    auto o = options({"zoom.exe"}, {kCableAOutput, kCableBInput});
    { RouteThread thread(o); }
    // The thread object is gone by now and its work with it, so the log is complete.
    const auto all = lines();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(
        all.front(),
        "aviso: não deu para desfazer o roteamento anterior: erro do backend de áudio: roteamento por app "
        "(ler): Acesso negado");
    EXPECT_TRUE(
        logged("roteamento por app ligado para zoom.exe (microfone → cabo do VESK, alto-falante → cabo do "
               "VESK)"));
}

TEST_F(PolicyRouteThreadTest, ARouterThatCannotBeMadeIsReportedOnlyWhenProgramsAreNamed) {
    auto o = options({"discord.exe"}, {kCableAOutput, kCableBInput});
    // Replaces the factory, so no router exists and the fake policy is never reached.
    o.router = []() -> std::expected<std::unique_ptr<Router>, AudioError> {
        return std::unexpected(route_error("fábrica", "Classe não registrada (0x80040154)"));
    };
    { RouteThread thread(o); }
    o.route_apps.clear();
    { RouteThread thread(o); }
    // Two runs, one line: the second had no programs named and stays silent about the same
    // failure.
    EXPECT_EQ(lines(),
              (std::vector<std::string>{
                  std::string("aviso: roteamento por app indisponível (erro do backend de áudio: roteamento "
                              "por app (fábrica): Classe não registrada (0x80040154)). Configure o app de "
                              "chamada manualmente (") +
                  platform_words::kPerAppMixer + ")."}));
}

}  // namespace
}  // namespace vesk::audio
