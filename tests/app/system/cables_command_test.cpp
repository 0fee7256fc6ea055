#include "app/cables_command.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "audio/audio_backend.h"
#include "audio/device_matching.h"
#include "support/sound_server.h"

namespace vesk::app {
namespace {

TEST(CablesCommand, CreatesMissingCablesOnceAndTheyPair) {
    // Runs where the private sound server runs (scripts/test), which shows the daemon is available.
    if (auto why = test::sound_server_unavailable()) {
        GTEST_SKIP() << *why;
    }
    test::PrivateSoundServer server(VESK_SOURCE_DIR "/scripts/sound-server",
                                    test::PrivateSoundServer::Cables::Without);
    ASSERT_TRUE(server.started());

    const auto first = cables_command();
    ASSERT_TRUE(first) << first.error();
    EXPECT_NE(
        first->find("CABLE-A: \"CABLE-A Input (Virtual Cable)\" criada, \"CABLE-A Output (Virtual Cable)\" "
                    "criada\n"),
        std::string::npos)
        << *first;
    EXPECT_NE(first->find("CABLE-B: \"CABLE-B Input (Virtual Cable)\" criada"), std::string::npos) << *first;

    const auto second = cables_command();
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(second->find("CABLE-A: \"CABLE-A Input (Virtual Cable)\" já existia, \"CABLE-A Output (Virtual "
                           "Cable)\" já existia\n"),
              std::string::npos)
        << *second;
    EXPECT_EQ(second->find("criada"), std::string::npos) << *second;

    auto backend = audio::make_system_backend();
    for (const char* label : {"CABLE-A", "CABLE-B"}) {
        const auto input = backend->resolve(audio::DeviceKind::Playback, std::string(label) + " Input");
        const auto output = backend->resolve(audio::DeviceKind::Capture, std::string(label) + " Output");
        ASSERT_TRUE(input && output) << label;
        EXPECT_TRUE(audio::is_other_end_of_same_cable(*input, *output));
        EXPECT_EQ(input->sample_rate_hz, 48000u);
    }
    const auto modules = test::pactl("list short modules");
    ASSERT_TRUE(modules);
    EXPECT_NE(modules->find("master=falandro_cable_a.monitor"), std::string::npos) << *modules;
}

TEST(CablesCommand, ReportExplainsHowToKeepThem) {
    audio::CablesResult result{
        .server_name = "pulseaudio 16.1",
        .cables = {{.label = "CABLE-A", .input_created = true, .output_created = false},
                   {.label = "CABLE-B", .input_created = false, .output_created = false}}};
    const std::string text = cables_report(result);
    EXPECT_EQ(text.rfind(
                  "servidor de som: pulseaudio 16.1\n"
                  "CABLE-A: \"CABLE-A Input (Virtual Cable)\" criada, \"CABLE-A Output (Virtual Cable)\" já "
                  "existia\n"
                  "CABLE-B: \"CABLE-B Input (Virtual Cable)\" já existia, \"CABLE-B Output (Virtual Cable)\" "
                  "já existia\n",
                  0),
              0u)
        << text;
    EXPECT_NE(text.find("    load-module module-null-sink sink_name=falandro_cable_a rate=48000 channels=2 "
                        "sink_properties=\"device.description='CABLE-A Input (Virtual Cable)'\"\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("pipewire-pulse.conf.d"), std::string::npos);
    EXPECT_NE(
        text.find(
            "{ cmd = \"load-module\" args = \"module-remap-source source_name=falandro_cable_b_out "
            "master=falandro_cable_b.monitor rate=48000 channels=2 "
            "source_properties=\\\"device.description='CABLE-B Output (Virtual Cable)'\\\"\" flags = [ ] "
            "}"),
        std::string::npos)
        << text;
}

TEST(CablesCommand, NoSoundServerIsTheBackendError) {
    const char* old = std::getenv("PULSE_SERVER");
    const std::optional<std::string> saved = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
    const auto got = cables_command();
    if (saved) {
        ::setenv("PULSE_SERVER", saved->c_str(), 1);
    } else {
        ::unsetenv("PULSE_SERVER");
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().rfind("erro do backend de áudio: sem conexão com o servidor de som (", 0), 0u)
        << got.error();
}

}  // namespace
}  // namespace vesk::app
