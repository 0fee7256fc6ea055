// Routing of call programs by the whole translator, on a sound server of the test's own, with renamed
// copies of pacat standing in for the call program and for an unrelated program.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "support/own_sound_server.h"
#include "support/process.h"
#include "support/server_streams.h"
#include "support/sound_server.h"
#include "support/temp_dir.h"

namespace vesk::app {
namespace {

using namespace std::chrono_literals;
using test::ServerStream;

// The pacat copies hold real streams on the server, and a test follows each by direction and index
// while the translator moves it from device to device. The temporary directory outlasts a single
// run, so a second run finds the log and routing.state that the first one left.
class RunRoutingTest : public test::OwnSoundServerTest {
  protected:
    void SetUp() override {
        OwnSoundServerTest::SetUp();
        // A fatal failure or a skip in the base SetUp returns only from that function, so this one
        // has to check before it uses the server.
        if (set_up_stopped()) {
            return;
        }
        // pipewire-pulse answers for stream memory itself; PulseAudio needs the module.
        if (!test::sound_server_is_pipewire()) {
            ASSERT_TRUE(test::pactl("load-module module-stream-restore"));
        }
        std::filesystem::create_directories(dir / "bin");
        // Two copies of one program behave the same and differ only in the name of their
        // executable, so a difference in routing can come only from the name.
        for (const char* name : {"fake-call-app", "other-app"}) {
            std::filesystem::copy_file("/usr/bin/pacat", dir / "bin" / name);
        }
    }
    void TearDown() override {
        // The programs are clients of the server, so they are stopped and waited for before it
        // goes away.
        for (auto& p : programs) {
            p->signal(SIGTERM);
            p->wait();
        }
        programs.clear();
        server.reset();
    }

    // Starts a renamed pacat ("--playback" or "--record") and returns its stream once it is attached.
    ServerStream start_program(const char* name, const char* mode) {
        test::ProcessOptions o;
        o.timeout = 120s;
        // /dev/zero never ends, so a playback stream stays open as long as the test needs it; a
        // recording is thrown away. The vector owns the process, which keeps running until
        // TearDown.
        programs.push_back(std::make_unique<test::ChildProcess>(
            dir / "bin" / name,
            std::vector<std::string>{mode, std::string(mode) == "--playback" ? "/dev/zero" : "/dev/null"},
            o));
        const auto pid = static_cast<std::uint32_t>(programs.back()->pid());
        // ASSERT needs a function that returns void, so a stream that never appears is recorded as
        // a failure here and an empty ServerStream is returned below.
        EXPECT_TRUE(test::wait_for_streams([&](const auto&) { return !test::streams_of(pid).empty(); }))
            << name;
        const auto mine = test::streams_of(pid);
        return mine.empty() ? ServerStream{} : mine.front();
    }
    // route_apps is pasted in as TOML text, so the caller supplies the brackets and quotes, as in
    // ["fake-call-app"] or []. Each call overwrites config.toml but keeps the rest of the
    // directory.
    std::unique_ptr<test::ChildProcess> start_run(const std::string& route_apps) {
        test::write_text(
            dir / "config.toml",
            "engine = \"echo\"\ncues = false\necho_guard = \"off\"\nroute_apps = " + route_apps + "\n");
        test::ProcessOptions o;
        o.env = {{"APPDATA", (dir / "appdata").string()},
                 {"XDG_RUNTIME_DIR", dir.path().string()},
                 {"GEMINI_API_KEY", std::nullopt},
                 {"OPENAI_API_KEY", std::nullopt}};
        o.cwd = dir.path();
        o.timeout = 60s;
        return std::make_unique<test::ChildProcess>(
            FALANDRO_EXE, std::vector<std::string>{"--config", (dir / "config.toml").string()}, o);
    }
    // Waits until the stream is on the device, and gives false if it does not get there in time.
    // Playback and capture streams are numbered separately on the server, so the index identifies
    // a stream only together with its direction.
    bool on(const ServerStream& stream, const std::string& device) {
        return test::wait_for_streams([&](const std::vector<ServerStream>& all) {
            return std::any_of(all.begin(), all.end(), [&](const ServerStream& s) {
                return s.playback == stream.playback && s.index == stream.index && s.device == device;
            });
        });
    }
    std::string log() const { return test::read_text(dir / "falandro.log"); }
    bool wait_for_log(const std::string& text) const {
        // 600 passes of 50 ms give about 30 seconds, plus the time spent reading the log.
        for (int i = 0; i < 600; ++i) {
            if (log().find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // The name is fixed, so this fits only streams of fake-call-app; the process id tells its
    // copies apart.
    std::string routed_line(const ServerStream& s) const {
        return "roteado: fake-call-app (pid " + std::to_string(s.pid) + ")";
    }

    test::TempDir dir;
    std::vector<std::unique_ptr<test::ChildProcess>> programs;
};

TEST_F(RunRoutingTest, CallProgramsUseTheCablesWhileItRunsAndGoBackOnSigterm) {
    const ServerStream before = start_program("fake-call-app", "--playback");
    const ServerStream other = start_program("other-app", "--playback");
    ASSERT_EQ(before.device, "vesk_speakers");

    // The setting has capitals and the executable has none, so routing must ignore case.
    auto run = start_run("[\"Fake-Call-App\"]");
    ASSERT_TRUE(wait_for_log(routed_line(before))) << log();
    EXPECT_TRUE(on(before, "vesk_cable_b"));
    // Started after the run: routed as soon as its stream appears.
    const ServerStream after = start_program("fake-call-app", "--record");
    EXPECT_TRUE(on(after, "vesk_cable_a_out")) << log();
    EXPECT_TRUE(wait_for_log(routed_line(after))) << log();

    // Checked after two streams have been routed, when a wrong move of the unrelated program would
    // have had time to show.
    EXPECT_TRUE(on(other, "vesk_speakers"));
    // The translator must not be routed like a call program: playing into cable B would feed its
    // own inbound side, and recording from cable A would pick up its own outbound voice.
    for (const auto& s : test::streams_of(static_cast<std::uint32_t>(run->pid()))) {
        EXPECT_NE(s.device, s.playback ? "vesk_cable_b" : "vesk_cable_a_out")
            << "the translator's own stream";
    }
    // Comparing the whole file also checks the order and that other-app is absent. In the last
    // line, vesk_speakers is where the playback stream was before and vesk_cable_b is where it was
    // sent.
    EXPECT_EQ(test::read_text(dir / "routing.state"),
              "fake-call-app\tcap\t-\tvesk_cable_a_out\n"
              "fake-call-app\tcap\tvesk_microphone\tvesk_cable_a_out\n"
              "fake-call-app\tplay\t-\tvesk_cable_b\n"
              "fake-call-app\tplay\tvesk_speakers\tvesk_cable_b\n");
    EXPECT_NE(
        log().find("roteamento por app ligado para Fake-Call-App (microfone → cabo do VESK, alto-falante → "
                   "cabo do VESK)"),
        std::string::npos);

    run->signal(SIGTERM);
    EXPECT_EQ(run->wait().exit_code, 0);
    EXPECT_TRUE(on(before, "vesk_speakers"));
    EXPECT_TRUE(on(after, "vesk_microphone"));
    // With the streams back in place there is nothing left to undo at the next start, so the file
    // must be gone.
    EXPECT_FALSE(std::filesystem::exists(dir / "routing.state"));
    const std::string text = log();
    const auto farewell = text.find("] saindo\n");
    ASSERT_NE(farewell, std::string::npos) << text;
    // The search starts at the farewell, so the routing must be reported as undone after "saindo",
    // not before it.
    EXPECT_NE(text.find("] roteamento: apps de chamada devolvidos aos dispositivos de antes\n", farewell),
              std::string::npos)
        << text;
}

TEST_F(RunRoutingTest, AKilledRunIsUndoneAtTheNextStartExceptWhatTheUserMoved) {
    const ServerStream play = start_program("fake-call-app", "--playback");
    const ServerStream rec = start_program("fake-call-app", "--record");
    auto run = start_run("[\"fake-call-app\"]");
    ASSERT_TRUE(wait_for_log(routed_line(play))) << log();
    ASSERT_TRUE(wait_for_log(routed_line(rec))) << log();
    ASSERT_TRUE(on(play, "vesk_cable_b"));
    ASSERT_TRUE(on(rec, "vesk_cable_a_out"));
    // SIGKILL cannot be caught, so the run has no chance to put the streams back and routing.state
    // has to remain.
    run->signal(SIGKILL);
    run->wait();
    ASSERT_TRUE(std::filesystem::exists(dir / "routing.state"));

    // Meanwhile the user sends the recording somewhere else.
    ASSERT_TRUE(test::pactl("move-source-output " + std::to_string(rec.index) + " vesk_mic_feed.monitor"));
    ASSERT_TRUE(on(rec, "vesk_mic_feed.monitor"));

    // An empty list routes nothing, so a stream that moves now is moved by the undoing alone.
    auto next = start_run("[]");
    // Only one is undone: the playback is still where the killed run put it, while the recording
    // has been moved since and must stay there.
    ASSERT_TRUE(wait_for_log("roteamento: desfeitas 1 preferências que sobraram de uma execução anterior"))
        << log();
    EXPECT_TRUE(on(play, "vesk_speakers"));
    EXPECT_TRUE(on(rec, "vesk_mic_feed.monitor"));
    EXPECT_FALSE(std::filesystem::exists(dir / "routing.state"));
    next->signal(SIGTERM);
    EXPECT_EQ(next->wait().exit_code, 0);
    // Both runs write to the same log. The first and the last occurrence are at the same position
    // only if the line is not repeated, so the second run did not add one.
    EXPECT_EQ(log().find("roteamento por app ligado para"), log().rfind("roteamento por app ligado para"))
        << "the second run routes nothing";
}

}  // namespace
}  // namespace vesk::app
