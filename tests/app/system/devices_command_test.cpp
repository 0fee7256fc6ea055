/*
 * Checks the audio device listing at two levels. The DeviceListing tests fill a simulated backend
 * and compare the text or error that device_listing returns. The DevicesCommand tests launch the
 * built program through a shell with run() and judge its exit code and output, giving it a
 * temporary directory as APPDATA. Of these, the success case skips when no sound server is
 * available, while the failure case points the program at a missing socket.
 */
#include "app/devices_command.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <sys/wait.h>

#include "audio/sim/sim_backend.h"
#include "support/sound_server.h"
#include "support/temp_dir.h"

namespace vesk::app {
namespace {

using audio::DeviceInfo;
using audio::DeviceKind;

// The id comes from the name alone, so the two "Fone BT" entries share "Fone BT-id" and differ
// only in kind.
DeviceInfo dev(std::string name, DeviceKind kind, bool is_default, std::uint32_t rate) {
    return DeviceInfo{.id = name + "-id",
                      .name = name,
                      .sample_rate_hz = rate,
                      .channels = 2,
                      .kind = kind,
                      .is_default = is_default};
}

TEST(DeviceListing, MarksDefaultsAndNotes) {
    audio::sim::SimBackend sim;
    sim.add_device(dev("Microfone interno", DeviceKind::Capture, true, 48000));
    sim.add_device(dev("Fone BT", DeviceKind::Capture, false, 16000));
    sim.add_device(dev("CABLE-A Output (VB-Audio Virtual Cable)", DeviceKind::Capture, false, 44100));
    // Lower case must still count as a cable: at 16000 Hz this expects the 48 kHz advice, not the
    // Bluetooth note that Fone BT gets at the same rate.
    sim.add_device(dev("cable-b output", DeviceKind::Capture, false, 16000));
    sim.add_device(dev("Alto-falantes", DeviceKind::Playback, true, 44100));
    sim.add_device(dev("Fone BT", DeviceKind::Playback, false, 16000));
    sim.add_device(dev("CABLE-A Input (VB-Audio Virtual Cable)", DeviceKind::Playback, false, 48000));
    const auto text = device_listing(sim);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text,
              "\nMicrofones:\n"
              "  * Microfone interno — 48000 Hz\n"
              "    Fone BT — 16000 Hz  ⚠️ 16 kHz (Bluetooth em modo chamada): qualidade baixa\n"
              "    CABLE-A Output (VB-Audio Virtual Cable) — 44100 Hz  ⚠️ ajuste para 48 kHz\n"
              "    cable-b output — 16000 Hz  ⚠️ ajuste para 48 kHz\n"
              "\nSaídas:\n"
              "  * Alto-falantes — 44100 Hz\n"
              "    Fone BT — 16000 Hz\n"
              "    CABLE-A Input (VB-Audio Virtual Cable) — 48000 Hz\n");
}

TEST(DeviceListing, ListingFailureIsTheErrorText) {
    audio::sim::SimBackend sim;
    // Only the playback side fails, yet the whole listing must become an error.
    sim.fail_listing(DeviceKind::Playback, "sem servidor");
    EXPECT_EQ(device_listing(sim).error(), "erro do backend de áudio: sem servidor");
}

std::pair<int, std::string> run(const std::string& command) {
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    std::string out;
    std::array<char, 4096> buf{};
    // Reads to end of file before pclose, so a child with much output is not cut off by a closed
    // pipe.
    while (const std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) {
        out.append(buf.data(), n);
    }
    const int status = ::pclose(pipe);
    // Exit codes run from 0 to 255, so -1 marks a shell that did not exit normally.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(DevicesCommand, ListsThePrivateServersDevices) {
    if (auto why = test::sound_server_unavailable()) {
        GTEST_SKIP() << *why;
    }
    test::TempDir appdata;
    const auto [code, out] = run("APPDATA=" + appdata.path().string() + " " + FALANDRO_EXE + " devices");
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("\nMicrofones:\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  * Test Microphone — 48000 Hz\n"), std::string::npos) << out;
    EXPECT_NE(out.find("    CABLE-A Output (Virtual Cable) — 48000 Hz\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nSaídas:\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  * Test Speakers — 48000 Hz\n"), std::string::npos) << out;
    EXPECT_NE(out.find("    CABLE-B Input (Virtual Cable) — 48000 Hz\n"), std::string::npos) << out;
    EXPECT_EQ(out.find(".monitor"), std::string::npos) << out;
    EXPECT_EQ(out.find("Monitor of"), std::string::npos) << out;
}

TEST(DevicesCommand, NoSoundServerIsAnErrorExit) {
    test::TempDir appdata;
    const auto [code, out] = run("APPDATA=" + appdata.path().string() +
                                 " PULSE_SERVER=unix:/nonexistent/native " + FALANDRO_EXE + " devices");
    EXPECT_EQ(code, 1);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the reason in parentheses open.
    EXPECT_EQ(out.rfind("erro: erro do backend de áudio: sem conexão com o servidor de som (", 0), 0u) << out;
}

}  // namespace
}  // namespace vesk::app
