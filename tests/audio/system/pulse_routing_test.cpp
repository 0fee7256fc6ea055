// Routing against a sound server of the test's own (it moves streams and loads the stream-restore module,
// which every client would see), with a stand-in call program that opens its streams when told.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "audio/route/pulse/pulse_routing_server.h"
#include "audio/route/route_thread.h"
#include "support/process.h"
#include "support/server_streams.h"
#include "support/sound_server.h"
#include "support/temp_dir.h"

namespace vesk::audio {
namespace {

using namespace std::chrono_literals;
using vesk::test::ServerStream;

class PulseRoutingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = vesk::test::sound_server_unavailable()) {
            GTEST_SKIP() << *why;
        }
        server = std::make_unique<vesk::test::PrivateSoundServer>(VESK_SOURCE_DIR "/scripts/sound-server");
        ASSERT_TRUE(server->started());
        // PulseAudio keeps stream memory in a module; pipewire-pulse answers for it itself (through
        // WirePlumber) and has no such module to load.
        server_keeps_stream_memory = !vesk::test::sound_server_is_pipewire();
        if (server_keeps_stream_memory) {
            ASSERT_TRUE(vesk::test::pactl("load-module module-stream-restore"));
        }
        std::filesystem::create_directories(control);
    }
    void TearDown() override {
        if (app) {
            vesk::test::write_text(control / "quit", "");
            app->wait();
        }
        routing.reset();
        server.reset();
    }

    // Opens one more stream in the call program ("play-…" or "rec-…") and returns it once it is attached.
    ServerStream open(const std::string& name) {
        if (!app) {
            app = std::make_unique<vesk::test::ChildProcess>(FAKE_CALL_APP,
                                                             std::vector<std::string>{control.string()});
        }
        vesk::test::write_text(control / name, "");
        ServerStream found;
        EXPECT_TRUE(vesk::test::wait_for_streams([&](const std::vector<ServerStream>& all) {
            for (const auto& s : all) {
                if (s.pid == static_cast<std::uint32_t>(app->pid()) && s.media_name == name) {
                    found = s;
                    return true;
                }
            }
            return false;
        })) << name;
        return found;
    }
    // Waits until the stream is on the device.
    bool on(const ServerStream& stream, const std::string& device) {
        return vesk::test::wait_for_streams([&](const std::vector<ServerStream>& all) {
            for (const auto& s : all) {
                if (s.playback == stream.playback && s.index == stream.index) {
                    return s.device == device;
                }
            }
            return false;
        });
    }
    // The server's memory of a stream key, or nothing when it has no entry.
    std::optional<RestoreEntry> memory(const std::string& key) {
        auto connection = pulse::PulseRoutingServer::connect(5s);
        EXPECT_TRUE(connection);
        if (connection) {
            for (auto& e : (*connection)->restore_entries().value_or(std::vector<RestoreEntry>{})) {
                if (e.name == key) {
                    return e;
                }
            }
        }
        return std::nullopt;
    }
    void start_routing(std::chrono::milliseconds tick) {
        RouteThreadOptions o;
        o.route_apps = {"FAKE-call-app"};
        o.targets = {"vesk_cable_a_out", "vesk_cable_b"};
        o.state_path = dir / "routing.state";
        o.log = log;
        o.tick = tick;
        routing = std::make_unique<RouteThread>(std::move(o));
    }
    std::string log_text() { return vesk::test::read_text(dir / "falandro.log"); }
    bool wait_for_log(const std::string& text) {
        for (int i = 0; i < 200 && log_text().find(text) == std::string::npos; ++i) {
            std::this_thread::sleep_for(50ms);
        }
        return log_text().find(text) != std::string::npos;
    }

    // pipewire-pulse (0.3.65 with WirePlumber 0.4) answers the stream-memory requests with volumes only: it
    // keeps no device there (WirePlumber remembers moves in its own state), so there is nothing to check.
    bool server_keeps_stream_memory = true;
    vesk::test::TempDir dir;
    std::filesystem::path control = dir / "control";
    AppLogPtr log = AppLog::open(dir / "falandro.log");
    std::unique_ptr<vesk::test::PrivateSoundServer> server;
    std::unique_ptr<vesk::test::ChildProcess> app;
    std::unique_ptr<RouteThread> routing;
};

TEST_F(PulseRoutingTest, StreamsOpenedDuringTheCallFollowAtOnceAndEverythingGoesBack) {
    const ServerStream first = open("play-1");
    ASSERT_EQ(first.device, "vesk_speakers");
    ASSERT_EQ(first.binary, "fake-call-app");
    const std::string play_key = "sink-input-by-application-name:Fake Call";
    const std::string rec_key = "source-output-by-application-name:Fake Call";
    const auto play_memory = memory(play_key);
    ASSERT_FALSE(memory(rec_key));

    // With an hour between ticks, only the server's stream events can route what opens later.
    start_routing(1h);
    ASSERT_TRUE(on(first, "vesk_cable_b")) << log_text();
    const ServerStream rec = open("rec-1");
    EXPECT_TRUE(on(rec, "vesk_cable_a_out"));
    const ServerStream second = open("play-2");
    EXPECT_TRUE(on(second, "vesk_cable_b"));
    if (server_keeps_stream_memory) {
        ASSERT_TRUE(memory(play_key));
        EXPECT_EQ(memory(play_key)->device, "vesk_cable_b");
        ASSERT_TRUE(memory(rec_key));
        EXPECT_EQ(memory(rec_key)->device, "vesk_cable_a_out");
    }
    EXPECT_EQ(vesk::test::read_text(dir / "routing.state"),
              "fake-call-app\tcap\tvesk_microphone\tvesk_cable_a_out\n"
              "fake-call-app\tplay\tvesk_speakers\tvesk_cable_b\n");

    routing->stop();
    EXPECT_TRUE(on(first, "vesk_speakers"));
    EXPECT_TRUE(on(second, "vesk_speakers"));
    EXPECT_TRUE(on(rec, "vesk_microphone"));
    EXPECT_FALSE(std::filesystem::exists(dir / "routing.state"));
    if (server_keeps_stream_memory) {
        // The server's memory of the program is what it was, so its next call starts where it used to.
        EXPECT_EQ(memory(play_key), play_memory);
        // The recording had no memory before the run; its stream made an empty one.
        ASSERT_TRUE(memory(rec_key));
        EXPECT_EQ(memory(rec_key)->device, "");
    }

    const std::string text = log_text();
    EXPECT_NE(
        text.find("roteamento por app ligado para FAKE-call-app (microfone → cabo do VESK, alto-falante → "
                  "cabo do VESK)"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("roteado: fake-call-app (pid " + std::to_string(app->pid()) + ")"),
              std::string::npos);
    EXPECT_TRUE(text.ends_with("roteamento: apps de chamada devolvidos aos dispositivos de antes\n")) << text;
}

TEST_F(PulseRoutingTest, AProgramStartedDuringTheRunIsRoutedByItsFirstStream) {
    start_routing(1h);
    // Past the first tick, so that only the stream's event can route it.
    ASSERT_TRUE(wait_for_log("roteamento por app ligado para"));
    std::this_thread::sleep_for(300ms);
    const ServerStream rec = open("rec-1");
    EXPECT_TRUE(on(rec, "vesk_cable_a_out")) << log_text();
    routing->stop();
    EXPECT_TRUE(on(rec, "vesk_microphone"));
}

TEST_F(PulseRoutingTest, AStreamWhoseDeviceWentAwayGoesToTheDefault) {
    const auto module = vesk::test::pactl(
        "load-module module-null-sink sink_name=vesk_extra sink_properties=device.description=Extra");
    ASSERT_TRUE(module);
    const ServerStream play = open("play-1");
    ASSERT_TRUE(vesk::test::pactl("move-sink-input " + std::to_string(play.index) + " vesk_extra"));
    ASSERT_TRUE(on(play, "vesk_extra"));

    start_routing(200ms);
    ASSERT_TRUE(on(play, "vesk_cable_b"));
    ASSERT_TRUE(vesk::test::pactl("unload-module " + std::string(module->substr(0, module->find('\n')))));
    routing->stop();
    EXPECT_TRUE(on(play, "vesk_speakers"));
}

}  // namespace
}  // namespace vesk::audio
