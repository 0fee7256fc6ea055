/*
 * Runs the routing thread against a fake server and checks three results: the devices the fake
 * streams end on, the state file and the exact log lines. The server's state is shared between the
 * test and each connection the thread makes, so a test can open streams, queue events or inject
 * errors while the thread runs, and takes the state's mutex to do so. The thread works on its own
 * ticks, so tests poll for a log line or sleep through several ticks before they check. Comparing
 * the whole log is done after the thread has stopped, when no more lines can come.
 */
#include "audio/route/route_thread.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "audio/fake_routing_server.h"
#include "audio/route/app_router.h"
#include "support/temp_dir.h"

namespace vesk::audio {
namespace {

using namespace std::chrono_literals;
using test::FakeServerState;

// Differs from the pids 100 and 101 given to the fake programs, so their streams do not count as
// the routing process's own.
constexpr std::uint32_t kOwnPid = 50;

// The routing thread against a fake server, its log read back without the time stamps.
class RouteThreadTest : public ::testing::Test {
  protected:
    // The targets are the microphone's device first, then the speaker's; nullopt leaves that
    // direction as it is.
    RouteThreadOptions options(std::vector<std::string> apps, RouteTargets targets) {
        RouteThreadOptions o;
        o.route_apps = std::move(apps);
        o.targets = std::move(targets);
        o.state_path = dir / "routing.state";
        o.log = log;
        // Holds the state by shared_ptr, so a reconnect gets a new server object over the same
        // streams and failures.
        o.connect = [s = state]() -> std::expected<std::unique_ptr<RoutingServer>, AudioError> {
            return std::make_unique<test::FakeRoutingServer>(s);
        };
        // Short enough for a sleep of 150 ms to span about five ticks.
        o.tick = 30ms;
        o.wait_slice = 5ms;
        o.own_pid = kOwnPid;
        return o;
    }
    std::vector<std::string> lines() {
        return vesk::test::log_lines(dir / "falandro.log");
    }
    // Reads the file again at each call and compares whole lines, so a line with extra text does
    // not match.
    bool logged(const std::string& line) {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    // Waits (up to 5 s) until the line is in the log.
    bool wait_for(const std::string& line) {
        for (int i = 0; i < 500 && !logged(line); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        // One more look, for a line written during the last sleep.
        return logged(line);
    }

    vesk::test::TempDir dir;
    // Must stay below dir: members are built in this order, and the log file is opened inside that
    // directory.
    AppLogPtr log = AppLog::open(dir / "falandro.log");
    std::shared_ptr<FakeServerState> state = std::make_shared<FakeServerState>();
};

TEST_F(RouteThreadTest, RoutesWhileRunningAndPutsBackWhenStopped) {
    std::uint32_t play = 0;
    {
        std::lock_guard lock(state->mutex);
        play = state->open(RouteFlow::Render, 100, "Fake-Call-App", "speakers");
    }
    // The names differ from the programs' in case and in surrounding spaces, and still have to
    // match. Without a microphone target, the log says "sem mudança" for it.
    RouteThread thread(options({"fake-call-app", " zoom "}, {std::nullopt, "cable_b"}));
    ASSERT_TRUE(wait_for("roteado: Fake-Call-App (pid 100)"));
    EXPECT_EQ(state->device_of(RouteFlow::Render, play), "cable_b");

    // A program started later is routed at the next tick; a stream it opens later follows it at once.
    std::uint32_t late = 0;
    {
        std::lock_guard lock(state->mutex);
        state->open(RouteFlow::Render, 101, "zoom", "speakers");
    }
    ASSERT_TRUE(wait_for("roteado: zoom (pid 101)"));
    {
        std::lock_guard lock(state->mutex);
        // Opened on another device than the program's first stream, so the check after stop() can
        // tell the program's remembered device (speakers) from this stream's own (headset).
        late = state->open(RouteFlow::Render, 101, "zoom", "headset");
        state->events.push_back({RouteFlow::Render, late});
    }
    // Gives up after 500 × 5 ms = 2.5 s and leaves the verdict to the check below.
    for (int i = 0; i < 500 && state->device_of(RouteFlow::Render, late) != "cable_b"; ++i) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(state->device_of(RouteFlow::Render, late), "cable_b");

    thread.stop();
    EXPECT_EQ(state->device_of(RouteFlow::Render, play), "speakers");
    // Back to where the program's first stream was when it was routed.
    EXPECT_EQ(state->device_of(RouteFlow::Render, late), "speakers");
    // A normal stop leaves no state file, so the next start has nothing to undo.
    EXPECT_FALSE(std::filesystem::exists(dir / "routing.state"));
    const auto all = lines();
    // Stops the test before front() and back() could touch an empty list. The four are the opening
    // line, two routed programs and the closing line.
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(
        all.front(),
        "roteamento por app ligado para fake-call-app, zoom (microfone → sem mudança, alto-falante → cabo "
        "do VESK)");
    EXPECT_EQ(all.back(), "roteamento: apps de chamada devolvidos aos dispositivos de antes");
}

TEST_F(RouteThreadTest, IdenticalErrorsInARowAreLoggedOnce) {
    // Needs no lock, as the thread does not exist yet.
    state->failing["clients"] = "Connection terminated";
    RouteThread thread(options({"fake-call-app"}, {"cable_a_out", "cable_b"}));
    const std::string warning =
        "aviso: roteamento por app: erro do backend de áudio: roteamento por app (processos): Connection "
        "terminated";
    ASSERT_TRUE(wait_for(warning));
    std::this_thread::sleep_for(150ms);  // several ticks
    {
        std::lock_guard lock(state->mutex);
        state->failing["clients"] = "Broken pipe";
    }
    ASSERT_TRUE(wait_for(
        "aviso: roteamento por app: erro do backend de áudio: roteamento por app (processos): Broken pipe"));
    {
        std::lock_guard lock(state->mutex);
        state->failing["clients"] = "Connection terminated";
    }
    // A sleep and not wait_for(), which would return at once on the first copy of this line.
    std::this_thread::sleep_for(150ms);
    thread.stop();
    const auto all = lines();
    // The errors come as A, B, A. Comparing each with the one before gives two lines for A;
    // remembering all of them would give one, and no check at all would give one per tick.
    EXPECT_EQ(std::count(all.begin(), all.end(), warning), 2) << "once, and again after a different one";
}

TEST_F(RouteThreadTest, LeftoversAreUndoneEvenWithNothingToRoute) {
    {
        std::lock_guard lock(state->mutex);
        state->open(RouteFlow::Render, 100, "Discord", "cable_b");
    }
    // Tab-separated: the program, the direction, the device to go back to and the device it had
    // been routed to.
    vesk::test::write_text(dir / "routing.state", "Discord\tplay\tspeakers\tcable_b\n");
    RouteThread thread(options({}, {"cable_a_out", "cable_b"}));
    // Stopping right after the start must not cut the undo short.
    thread.stop();
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "roteamento: desfeitas 1 preferências que sobraram de uma execução anterior"}));
    // 10 is the stream opened above, whose returned index was not kept.
    EXPECT_EQ(state->device_of(RouteFlow::Render, 10), "speakers");
    EXPECT_FALSE(std::filesystem::exists(dir / "routing.state"));
}

TEST_F(RouteThreadTest, WithoutDestinationsOnlyLeftoversAreUndone) {
    {
        std::lock_guard lock(state->mutex);
        state->open(RouteFlow::Render, 100, "fake-call-app", "speakers");
    }
    // A program is named but both targets are empty, so there is no place to move it and not even
    // the opening line is logged.
    RouteThread thread(options({"fake-call-app"}, {}));
    std::this_thread::sleep_for(100ms);
    thread.stop();
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(state->moves.empty());
}

TEST_F(RouteThreadTest, AServerThatCannotBeReachedIsReportedOnlyWhenProgramsAreNamed) {
    auto o = options({"fake-call-app"}, {"cable_a_out", "cable_b"});
    o.connect = []() -> std::expected<std::unique_ptr<RoutingServer>, AudioError> {
        return std::unexpected(route_error("conexão", "Connection refused"));
    };
    { RouteThread thread(o); }
    // The first thread got a copy of the options, so they can be changed and used again. Both runs
    // share one log, so the single expected line also shows that the second run wrote nothing.
    o.route_apps.clear();
    { RouteThread thread(o); }
    EXPECT_EQ(
        lines(),
        (std::vector<std::string>{
            "aviso: roteamento por app indisponível (erro do backend de áudio: roteamento por app (conexão): "
            "Connection refused). Configure o app de chamada manualmente (Controle de volume do PulseAudio "
            "(pavucontrol) → Reprodução e Gravação)."}));
}

TEST_F(RouteThreadTest, AFailedUndoIsAWarning) {
    vesk::test::write_text(dir / "routing.state", "Discord\tplay\tspeakers\tcable_b\n");
    // Makes the undo fail while it reads the streams; the thread still has to start and stop
    // normally.
    state->failing["streams"] = "Timeout";
    RouteThread thread(options({}, {}));
    thread.stop();
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"aviso: não deu para desfazer o roteamento anterior: erro do "
                                        "backend de áudio: roteamento por app (ler): Timeout"}));
}

}  // namespace
}  // namespace vesk::audio
