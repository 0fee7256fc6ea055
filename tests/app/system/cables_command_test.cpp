/*
 * Exercises cables_command and its report, mostly against a private sound server that starts
 * without cables. The server tests run the command, then ask the server itself, through pactl and
 * the audio backend, whether the devices exist and pair up, so the printed text is not the sole
 * evidence. The persistence test also restarts the server between steps, since that is what
 * separates a cable merely loaded from one recorded in its configuration. The remaining tests need
 * no server: they cover the report's wording, an unknown option and a failed connection.
 */
#include "app/cables_command.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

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
    // Without cables at the start, so the first command has to create both pairs and the second
    // has something to find.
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
    // The word must be absent from the whole report, which covers CABLE-B too: a second run
    // creates nothing.
    EXPECT_EQ(second->find("criada"), std::string::npos) << *second;

    auto backend = audio::make_system_backend();
    for (const char* label : {"CABLE-A", "CABLE-B"}) {
        // The names are from the cable's side: programs play into "Input", a playback device, and
        // record from "Output", a capture device.
        const auto input = backend->resolve(audio::DeviceKind::Playback, std::string(label) + " Input");
        const auto output = backend->resolve(audio::DeviceKind::Capture, std::string(label) + " Output");
        ASSERT_TRUE(input && output) << label;
        EXPECT_TRUE(audio::is_other_end_of_same_cable(*input, *output));
        EXPECT_EQ(input->sample_rate_hz, 48000u);
    }
    const auto modules = test::pactl("list short modules");
    ASSERT_TRUE(modules);
    // The capture end is built on the monitor of the playback end, which is how sound played into
    // the cable comes out of it.
    EXPECT_NE(modules->find("master=falandro_cable_a.monitor"), std::string::npos) << *modules;
}

// Formats a hand-made result, so each end's wording is checked apart: CABLE-A has one end created
// and one found, a mix the server test above does not produce.
TEST(CablesCommand, ReportSaysWhatWasCreated) {
    audio::CablesResult result{
        .server_name = "pulseaudio 16.1",
        .cables = {{.label = "CABLE-A", .input_created = true, .output_created = false},
                   {.label = "CABLE-B", .input_created = false, .output_created = false}}};
    EXPECT_EQ(cables_report(result),
              "servidor de som: pulseaudio 16.1\n"
              "CABLE-A: \"CABLE-A Input (Virtual Cable)\" criada, \"CABLE-A Output (Virtual Cable)\" já "
              "existia\n"
              "CABLE-B: \"CABLE-B Input (Virtual Cable)\" já existia, \"CABLE-B Output (Virtual Cable)\" "
              "já existia\n");
}

// The user story: cables made with --persist are there again after the sound server restarts (every
// log-in on PipeWire), and after --remove they are gone for good. The server reads its user configuration
// from its own folder, never the real user's.
TEST(CablesCommand, PersistedCablesSurviveARestartUntilRemoved) {
    if (auto why = test::sound_server_unavailable()) {
        GTEST_SKIP() << *why;
    }
    // Unlike the first test, this server reads its user script; without that, the files written by
    // --persist would have no effect at the restart.
    test::PrivateSoundServer server(VESK_SOURCE_DIR "/scripts/sound-server",
                                    test::PrivateSoundServer::Cables::Without,
                                    test::PrivateSoundServer::UserScript::Read);
    ASSERT_TRUE(server.started());
    const std::filesystem::path home = server.home();
    // Built from the private server's folders and passed to both commands, so --persist writes
    // where this server reads and --remove looks in the same places.
    const auto places = audio::cable_config_places(home, server.config_home(), std::nullopt);
    // True when all four ends are listed. The tab closes each name, so that "falandro_cable_a" is
    // not matched by the start of a longer name such as "falandro_cable_a_out". A pactl failure
    // also gives false.
    const auto cables_present = [] {
        const auto sinks = test::pactl("list short sinks");
        const auto sources = test::pactl("list short sources");
        return sinks && sources && sinks->find("falandro_cable_a\t") != std::string::npos &&
               sinks->find("falandro_cable_b\t") != std::string::npos &&
               sources->find("falandro_cable_a_out\t") != std::string::npos &&
               sources->find("falandro_cable_b_out\t") != std::string::npos;
    };

    const auto persisted = cables_command({"--persist"}, places);
    ASSERT_TRUE(persisted) << persisted.error();
    // The path in the report shows that the file went into the private server's folder.
    EXPECT_NE(persisted->find("gravado /tmp/vesk-sound-"), std::string::npos) << *persisted;
    EXPECT_TRUE(cables_present()) << "--persist also creates them at once";

    // The same server object is restarted and the command is not run again, so cables present now
    // can only come from the files.
    server.stop();
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(cables_present()) << *persisted;
    auto backend = audio::make_system_backend();
    for (const char* label : {"CABLE-A", "CABLE-B"}) {
        const auto input = backend->resolve(audio::DeviceKind::Playback, std::string(label) + " Input");
        const auto output = backend->resolve(audio::DeviceKind::Capture, std::string(label) + " Output");
        ASSERT_TRUE(input && output) << label;
        EXPECT_TRUE(audio::is_other_end_of_same_cable(*input, *output)) << label;
    }
    // Let go of the backend before the server it was used with is stopped again.
    backend.reset();

    const auto removed = cables_command({"--remove"}, places);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_NE(removed->find("cabos retirados do servidor de som"), std::string::npos) << *removed;
    // Gone at once from the running server; the check after the restart shows that the files no
    // longer bring them back.
    EXPECT_FALSE(cables_present()) << *removed;
    server.stop();
    ASSERT_TRUE(server.start());
    EXPECT_FALSE(cables_present()) << *removed;
    // cables_present() is also false when the server does not answer, so this confirms that the
    // absence above is real.
    EXPECT_TRUE(test::pactl("info")) << "the server starts without the files";
}

TEST(CablesCommand, UnknownOptionIsTheUsage) {
    // The option is refused with the bare usage text and no sound server is needed to get there.
    const auto got = cables_command({"--keep"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "uso: falandro cables [--persist | --remove]");
}

TEST(CablesCommand, NoSoundServerIsTheBackendError) {
    const char* old = std::getenv("PULSE_SERVER");
    // Copied into a string, because the pointer from getenv may no longer hold the old value once
    // setenv changes the variable.
    const std::optional<std::string> saved = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
    const auto got = cables_command();
    // Restored before the assertions: a failed ASSERT returns from the test, and later tests in
    // this process would inherit the dead address. A variable that was unset goes back to unset,
    // not to empty.
    if (saved) {
        ::setenv("PULSE_SERVER", saved->c_str(), 1);
    } else {
        ::unsetenv("PULSE_SERVER");
    }
    ASSERT_FALSE(got);
    // rfind from position 0 can match only at the start, so this is a prefix check; the reason in
    // parentheses is left open.
    EXPECT_EQ(got.error().rfind("erro do backend de áudio: sem conexão com o servidor de som (", 0), 0u)
        << got.error();
}

}  // namespace
}  // namespace vesk::app
