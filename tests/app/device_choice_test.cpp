/*
 * Checks the decisions made from device names and settings before audio starts: which microphone
 * and headphones to use, whether to guard against echo, and which device query a stream gets. The
 * device tests fill a simulated backend, call the chooser and compare both the result and the
 * exact log lines. A failure comes back as a text for the caller, while doubts about a device that
 * was found go to the log and do not stop the choice. The remaining tests are tables of settings
 * and names for functions that need no backend.
 */
#include "app/device_choice.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "audio/sim/sim_backend.h"
#include "support/case_name.h"
#include "support/temp_dir.h"
#include "audio/platform_words.h"

namespace vesk::app {
namespace {

using audio::DeviceInfo;
using audio::DeviceKind;

// Builds a one-channel device. The default rate of 48000 is one that draws no Bluetooth warning,
// so a test that isn't about rates sees no extra line.
DeviceInfo dev(std::string id, std::string name, DeviceKind kind, bool is_default,
               std::uint32_t rate = 48000) {
    return DeviceInfo{.id = std::move(id),
                      .name = std::move(name),
                      .sample_rate_hz = rate,
                      .channels = 1,
                      .kind = kind,
                      .is_default = is_default};
}

// The log's lines without their time stamps.
class LogFixture : public ::testing::Test {
  protected:
    std::vector<std::string> lines() {
        return vesk::test::log_lines(dir / "falandro.log");
    }
    test::TempDir dir;
    // Comes after dir because members are built in order: the folder must exist before the log is
    // opened in it, and the log is destroyed before the folder.
    AppLogPtr log = AppLog::open(dir / "falandro.log");
    audio::sim::SimBackend sim;
};

TEST_F(LogFixture, BlankMicTakesTheDefaultAndLogsIt) {
    sim.add_device(dev("a", "USB Mic", DeviceKind::Capture, false));
    sim.add_device(dev("b", "Microfone interno", DeviceKind::Capture, true));
    // Spaces alone count as no setting, so the device flagged as default wins although it was
    // added second. The log then names the device, which tells the user what a blank setting led
    // to.
    const auto got = choose_microphone(sim, "  ", *log);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->id, "b");
    EXPECT_EQ(lines(), std::vector<std::string>{"microfone: Microfone interno"});
}

TEST_F(LogFixture, NamedMicIsFoundByFragment) {
    sim.add_device(dev("a", "USB Mic", DeviceKind::Capture, false));
    sim.add_device(dev("b", "Microfone interno", DeviceKind::Capture, true));
    // The setting is trimmed and compared without regard to case, so " usb " matches "USB Mic".
    // The match wins over the default device, which is the other one here.
    const auto got = choose_microphone(sim, " usb ", *log);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, "a");
}

// The three failures in turn: no default device, no name that matches, and a backend that cannot
// list devices. In the last, the backend's own reason is kept after a fixed prefix.
TEST_F(LogFixture, MicFailuresAreTheirTexts) {
    sim.add_device(dev("a", "USB Mic", DeviceKind::Capture, false));
    // The one device present is not flagged as default, and it is not taken as a substitute.
    EXPECT_EQ(choose_microphone(sim, "", *log).error(),
              std::string("nenhum microfone padrão ") + audio::platform_words::kSystemIn);
    EXPECT_EQ(choose_microphone(sim, "fone", *log).error(),
              "nenhum dispositivo de Capture corresponde a \"fone\"");
    sim.fail_listing(DeviceKind::Capture, "sem servidor");
    EXPECT_EQ(choose_microphone(sim, "usb", *log).error(), "erro do backend de áudio: sem servidor");
    // The chooser returns its failures without logging them, so the caller decides where the text
    // goes and it is not reported twice.
    EXPECT_TRUE(lines().empty());
}

// A low rate is a hint and not an error: the device is still returned, and the warning follows the
// line that names it.
TEST_F(LogFixture, BluetoothRateWarnsButStillRuns) {
    sim.add_device(dev("bt", "Fone BT Hands-Free", DeviceKind::Capture, true, 16000));
    const auto got = choose_microphone(sim, "", *log);
    ASSERT_TRUE(got);
    EXPECT_EQ(lines(),
              (std::vector<std::string>{
                  "microfone: Fone BT Hands-Free",
                  "aviso: o microfone \"Fone BT Hands-Free\" está em 16000 Hz (Bluetooth em modo chamada?). "
                  "Prefira o microfone com fio ou do notebook."}));
}

// A rate of 0 means it could not be read. It is below 16000 too, so the low-rate check has to
// leave it out; the single line is the one naming the device.
TEST_F(LogFixture, UnreadableRateIsNotCalledBluetooth) {
    sim.add_device(dev("x", "Mic", DeviceKind::Capture, true, 0));
    ASSERT_TRUE(choose_microphone(sim, "", *log));
    EXPECT_EQ(lines().size(), 1u);
}

// Taking a virtual cable as the microphone would translate whatever is played into the cable
// instead of the user's voice. The choice still succeeds, and the second line says how to change
// it.
TEST_F(LogFixture, CableAsMicrophoneWarns) {
    sim.add_device(dev("c", "CABLE-A Output (VB-Audio Virtual Cable)", DeviceKind::Capture, true));
    ASSERT_TRUE(choose_microphone(sim, "", *log));
    ASSERT_EQ(lines().size(), 2u);
    EXPECT_EQ(
        lines()[1],
        std::string("aviso: o microfone escolhido é um cabo virtual (\"CABLE-A Output (VB-Audio Virtual "
                    "Cable)\"), não a sua voz. Defina `mic` no config.toml ou volte o microfone padrão ") +
            audio::platform_words::kSystemOf + " para o real.");
}

TEST_F(LogFixture, HeadphonesChoiceAndCableWarning) {
    sim.add_device(dev("s", "Speakers", DeviceKind::Playback, false));
    sim.add_device(dev("c", "CABLE-B Input (Virtual Cable)", DeviceKind::Playback, true));
    // Neither device name contains "fone", so this fails. It leaves nothing in the log, which is
    // why the lines compared below hold only the second choice.
    EXPECT_EQ(choose_headphones(sim, "fone", *log).error(),
              "nenhum dispositivo de Playback corresponde a \"fone\"");
    const auto got = choose_headphones(sim, "", *log);
    ASSERT_TRUE(got);
    EXPECT_EQ(lines(),
              (std::vector<std::string>{
                  "fone (voz do outro lado traduzida): CABLE-B Input (Virtual Cable)",
                  std::string("aviso: o fone escolhido é um cabo virtual (\"CABLE-B Input (Virtual Cable)\"): "
                              "você não vai ouvir a tradução. Defina `headphones` no config.toml ou volte a "
                              "saída padrão ") +
                      audio::platform_words::kSystemOf + " para o fone."}));
    // Moves the default from the cable to the speakers and then removes them. The cable is still
    // listed but no longer the default, so the chooser reports a missing default and does not
    // settle for what is left.
    sim.set_default("s");
    sim.remove_device("s");
    EXPECT_EQ(choose_headphones(sim, "", *log).error(),
              std::string("nenhuma saída de áudio padrão ") + audio::platform_words::kSystemIn);
}

// A device name and whether it must be taken for a virtual cable.
struct CableNameCase {
    const char* name;
    bool cable;
};

class VirtualCableTest : public ::testing::TestWithParam<CableNameCase> {};

// The word "cable" is needed, together with "vb-audio" or "virtual cable", in any case. "Cable
// modem headset" has only the first and "VB-Audio Voicemeeter" only the second, so neither counts.
TEST_P(VirtualCableTest, NeedsCableAndVbAudioOrVirtualCable) {
    EXPECT_EQ(is_virtual_cable(GetParam().name), GetParam().cable) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Cases, VirtualCableTest,
                         ::testing::Values(CableNameCase{"CABLE-A Output (VB-Audio Virtual Cable)", true},
                                           CableNameCase{"cable-a output (vb-audio virtual cable)", true},
                                           CableNameCase{"Vb-Audio Cable B", true},
                                           CableNameCase{"CABLE-A Input (Virtual Cable)", true},
                                           CableNameCase{"Cable modem headset", false},
                                           CableNameCase{"VB-Audio Voicemeeter", false},
                                           CableNameCase{"Microfone", false}),
                         [](const auto& param_info) {
                             // GoogleTest accepts only letters, digits and underscores in a case's
                             // name, and these device names contain spaces and brackets. The
                             // helper builds a name from the text and the index instead.
                             return vesk::test::case_name(param_info.param.name, param_info.index);
                         });

// One setting and one output name, with both answers expected for them. The name field only labels
// the case in the test report.
struct EchoCase {
    const char* name;
    const char* echo_guard;
    const char* headphones;
    bool needed;
    bool gate_only;
};

class EchoGuardTest : public ::testing::TestWithParam<EchoCase> {};

// An explicit yes or no in the setting decides alone; the output's name matters only for "auto" or
// an unknown word. The gate-only answer never looks at the name.
TEST_P(EchoGuardTest, DecidesFromTheSettingThenTheName) {
    const auto& c = GetParam();
    EXPECT_EQ(echo_guard_needed(c.echo_guard, c.headphones), c.needed)
        << c.echo_guard << " / " << c.headphones;
    EXPECT_EQ(gate_only(c.echo_guard), c.gate_only) << c.echo_guard;
}

// Reading a few rows: "auto" with "Alto-falantes" turns the guard on because nothing in the name
// suggests headphones, while " ON " keeps it on even with "Fone". "Gate" and "trava" also turn it
// on but ask for the gate without the canceller. "qualquer" is no known word, so it acts as "auto"
// and "Galaxy Buds" turns the guard off.
INSTANTIATE_TEST_SUITE_P(
    Cases, EchoGuardTest,
    ::testing::Values(EchoCase{"AutoWithHeadphonesIsOff", "auto", "Fone de ouvido USB", false, false},
                      EchoCase{"AutoWithFoneInCapitals", "auto", "FONE", false, false},
                      EchoCase{"AutoWithSpeakersIsOn", "auto", "Alto-falantes", true, false},
                      EchoCase{"EmptyIsAutoWithEarbuds", "", "AirPods Pro", false, false},
                      EchoCase{"UnknownWordIsAutoWithBuds", "qualquer", "Galaxy Buds", false, false},
                      EchoCase{"AutoWithHandsFree", "auto", "Hands-Free AG Audio", false, false},
                      EchoCase{"OnWithSpacesAndCapitals", " ON ", "Fone", true, false},
                      EchoCase{"Sim", "sim", "Fone", true, false},
                      EchoCase{"True", "true", "Fone", true, false},
                      EchoCase{"GateOnly", "Gate", "Fone", true, true},
                      EchoCase{"TravaIsGateOnly", "trava", "Speakers", true, true},
                      EchoCase{"OffInCapitals", "OFF", "Speakers", false, false},
                      EchoCase{"NaoWithTilde", "não", "Speakers", false, false},
                      EchoCase{"NaoWithoutTilde", "nao", "Speakers", false, false},
                      EchoCase{"False", "false", "Speakers", false, false}),
    vesk::test::name_field);

TEST(EchoDecision, FlagsAndLinesForEachAnswer) {
    // A plain "on" asks for both protections: the gate covers the first seconds, while the
    // canceller is still learning the room.
    const auto canceller = decide_echo("on", "Speakers");
    EXPECT_EQ(canceller.echo, pipeline::EchoProtection::GateAndCanceller);
    EXPECT_EQ(
        canceller.log_line,
        "cancelamento de eco LIGADO (saída \"Speakers\"). Até ele aprender o eco da sala (alguns segundos de "
        "fala do outro lado), a trava emudece o seu microfone enquanto o outro lado toca; depois, vocês "
        "podem "
        "falar juntos. Com fone, use echo_guard = \"off\" no config.toml.");
    // The gate-only word gives the weaker protection and a different line, since here the
    // microphone stays muted whenever the other side plays.
    const auto gate = decide_echo("trava", "Speakers");
    EXPECT_EQ(gate.echo, pipeline::EchoProtection::Gate);
    EXPECT_EQ(gate.log_line,
              "trava de eco LIGADA (\"Speakers\" não parece um fone): enquanto a voz do outro lado toca, o "
              "VESK não "
              "ouve o seu microfone. Com fone, use echo_guard = \"off\" no config.toml.");
    // "Headset" is recognised as headphones, so "auto" ends with no protection, and the log still
    // says so.
    EXPECT_EQ(decide_echo("auto", "Headset"),
              (EchoDecision{pipeline::EchoProtection::None, "trava de eco desligada"}));
    // A build without a canceller keeps the gate and says the canceller is missing.
    const auto without = echo_without_canceller("Speakers");
    EXPECT_EQ(without.echo, pipeline::EchoProtection::Gate);
    EXPECT_TRUE(
        without.log_line.starts_with("cancelamento de eco indisponível nesta versão: trava de eco LIGADA"))
        << without.log_line;
    // Without a microphone in use there is no echo to guard against. The line says it does not
    // apply, to keep this apart from a guard that was turned off.
    EXPECT_EQ(echo_for_listen_only(),
              (EchoDecision{pipeline::EchoProtection::None,
                            "trava de eco: não se aplica (o microfone não é usado)"}));
}

// A setting as typed in the configuration and the query the stream must be opened with.
struct QueryCase {
    const char* name;
    const char* setting;
    const char* query;
};

class StreamQueryTest : public ::testing::TestWithParam<QueryCase> {};

// A blank or default setting must keep following the system default: the chosen device's id would pin
// the stream to a headset that may be unplugged mid-call.
TEST_P(StreamQueryTest, BlankOrDefaultFollowsTheSystemDefault) {
    // The device is itself the system default, so the cases prove that the setting's text decides:
    // "Headset" still pins the stream to this id, and a blank still gives "default".
    const DeviceInfo chosen = dev("alsa_input.usb-headset", "Headset USB", DeviceKind::Capture, true);
    EXPECT_EQ(stream_device_query(GetParam().setting, chosen), GetParam().query);
}

// The whole trimmed text has to be the word "default" or "padrão", with or without the accent and
// in any case. "default headset" merely starts with it, so it is taken as a device name and gives
// the id.
INSTANTIATE_TEST_SUITE_P(
    Settings, StreamQueryTest,
    ::testing::Values(QueryCase{"Empty", "", "default"}, QueryCase{"Blank", "   ", "default"},
                      QueryCase{"Padrao", "Padrão", "default"},
                      QueryCase{"DefaultWithSpaces", " DEFAULT ", "default"},
                      QueryCase{"PadraoWithoutAccent", "padrao", "default"},
                      QueryCase{"DeviceName", "Headset", "alsa_input.usb-headset"},
                      QueryCase{"NameStartingWithDefault", "default headset", "alsa_input.usb-headset"}),
    vesk::test::name_field);

}  // namespace
}  // namespace vesk::app
