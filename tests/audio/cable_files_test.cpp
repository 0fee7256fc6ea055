// "falandro cables --persist" writes the cables into the sound server's own start-up files and "--remove"
// deletes them again; a file the program did not write is never changed or deleted, whatever else happens.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "audio/virtual_cables.h"
#include "support/case_name.h"
#include "support/temp_dir.h"

namespace vesk::audio {
namespace {

// The start of the first line in every file the program writes. The tests tell the program's files
// from the user's by it.
constexpr const char* kMark = "# Escrito por \"falandro cables --persist\"";
// The server's name decides which kind of file is written. This one contains "PulseAudio" as well,
// so the choice has to rest on the PipeWire part.
constexpr const char* kPipeWire = "PulseAudio (on PipeWire 0.3.65)";
constexpr const char* kPulseAudio = "pulseaudio 16.1";

// Relative to the fake configuration home.
constexpr const char* kDropIn = "pipewire/pipewire-pulse.conf.d/falandro-cabos.conf";
constexpr const char* kScript = "pulse/falandro-cabos.pa";
constexpr const char* kUserScript = "pulse/default.pa";

// One starting state of the configuration home and what both commands must make of it. "@HOME@" in
// the texts stands for the test's directory. persist_says is looked for in the reported lines when
// persisted is true and in the error otherwise. gone_after_remove may name a file that was never
// created, which checks that persist did not leave it behind.
struct Case {
    const char* text;
    const char* server;
    std::map<std::string, std::string> before;  // files there already: path → content
    bool persisted;                             // persist succeeds
    const char* persist_says;
    std::vector<std::string> ours_after_persist;  // files that carry the program's mark
    const char* remove_says;
    std::vector<std::string> gone_after_remove;
};

// This string, kUserIncludes and kCases are built at start-up in the order they stand here. Each
// uses the ones before it, so they must not be reordered.
const std::string kUserLines = ".include /etc/pulse/default.pa\nload-module module-echo-cancel\n";
const std::string kUserIncludes =
    kUserLines + ".include " + std::string("@HOME@/pulse/falandro-cabos.pa") + "\n";

// Two rules run through the cases. A file without the mark is left as it is, and so is a marked
// default.pa whose content has changed since. The program's script is normally deleted, but it is
// emptied when the user's default.pa includes it, because that line would otherwise point to a
// missing file.
const Case kCases[] = {
    {"PipeWire writes a drop-in and remove deletes it",
     kPipeWire,
     {},
     true,
     "gravado @HOME@/pipewire/pipewire-pulse.conf.d/falandro-cabos.conf: o pipewire-pulse cria",
     {kDropIn},
     "apagado @HOME@/pipewire/pipewire-pulse.conf.d/falandro-cabos.conf",
     {kDropIn}},
    {"PipeWire leaves a drop-in of that name it did not write",
     kPipeWire,
     {{kDropIn, "pulse.cmd = [ ]\n"}},
     false,
     "não mexi em @HOME@/pipewire/pipewire-pulse.conf.d/falandro-cabos.conf: não foi escrito pelo Falandro",
     {},
     "não mexi em @HOME@/pipewire/pipewire-pulse.conf.d/falandro-cabos.conf",
     {}},
    {"PulseAudio without a user script gets one that reads the system's",
     kPulseAudio,
     {},
     true,
     "gravado @HOME@/pulse/default.pa: o PulseAudio lê o padrão do sistema",
     {kScript, kUserScript},
     "apagado @HOME@/pulse/default.pa",
     {kScript, kUserScript}},
    {"PulseAudio user script of the user's own is left to them",
     kPulseAudio,
     {{kUserScript, kUserLines}},
     true,
     "não mexi em @HOME@/pulse/default.pa: não foi escrito pelo Falandro; para os cabos voltarem a cada "
     "início, acrescente nele a linha\n  .include @HOME@/pulse/falandro-cabos.pa",
     {kScript},
     "apagado @HOME@/pulse/falandro-cabos.pa",
     {kScript}},
    {"PulseAudio user script that includes ours keeps ours emptied",
     kPulseAudio,
     {{kUserScript, kUserIncludes}},
     true,
     "mantido @HOME@/pulse/default.pa: já inclui os cabos",
     {kScript},
     "esvaziado @HOME@/pulse/falandro-cabos.pa: @HOME@/pulse/default.pa ainda o inclui",
     {}},
    {"PulseAudio user script of ours the user changed stays",
     kPulseAudio,
     {{kUserScript, std::string(kMark) + "; \"falandro cables --remove\" o apaga.\n" + kUserLines}},
     true,
     "mantido @HOME@/pulse/default.pa: mudou depois que o Falandro o escreveu; para os cabos voltarem",
     {kScript},
     "mantido @HOME@/pulse/default.pa: mudou",
     {kScript}},
    {"PulseAudio reads an older user script first",
     kPulseAudio,
     {{".pulse/default.pa", kUserLines}},
     true,
     "não mexi em @HOME@/.pulse/default.pa: não foi escrito pelo Falandro; para os cabos voltarem",
     {kScript},
     "apagado @HOME@/pulse/falandro-cabos.pa",
     {kScript, kUserScript}},
    {"PulseAudio leaves a script of that name it did not write",
     kPulseAudio,
     {{kScript, "load-module module-null-sink\n"}},
     false,
     "não mexi em @HOME@/pulse/falandro-cabos.pa: não foi escrito pelo Falandro",
     {},
     "não mexi em @HOME@/pulse/falandro-cabos.pa",
     {}},
};

class CableFilesTest : public ::testing::TestWithParam<Case> {
  protected:
    std::string with_home(std::string text) const {
        const std::string home = dir.path().string();
        // The search goes on after the inserted path, so text that came from the path itself is
        // not replaced again.
        for (auto at = text.find("@HOME@"); at != std::string::npos;
             at = text.find("@HOME@", at + home.size())) {
            text.replace(at, 6, home);
        }
        return text;
    }
    static std::string joined(const std::vector<std::string>& lines) {
        std::string out;
        for (const auto& line : lines) {
            out += line + "\n";
        }
        return out;
    }

    test::TempDir dir;
    // Every place the program may write to lies inside the temporary directory, so the tests do
    // not touch the configuration of whoever runs them.
    CableConfigPlaces places{.pipewire_pulse_dir = dir / "pipewire/pipewire-pulse.conf.d",
                             .pulse_dir = dir / "pulse",
                             .pulse_earlier_script = dir / ".pulse/default.pa",
                             .system_script = "/etc/pulse/default.pa"};
};

// Runs both commands in a row on one starting state. The user's files are compared after each of
// them, so a change that remove happens to undo is still caught.
TEST_P(CableFilesTest, PersistThenRemove) {
    const Case& c = GetParam();
    for (const auto& [name, content] : c.before) {
        test::write_text(dir / name, with_home(content));
    }

    const auto persisted = persist_virtual_cables(c.server, places);
    // An assertion that stops the test, since the later checks make sense only if persist ended as
    // the case says. The message shows the reported lines or the error, whichever there is.
    ASSERT_EQ(persisted.has_value(), c.persisted) << (persisted ? joined(*persisted) : persisted.error());
    const std::string said = persisted ? joined(*persisted) : persisted.error();
    EXPECT_NE(said.find(with_home(c.persist_says)), std::string::npos) << said;
    for (const auto& name : c.ours_after_persist) {
        // rfind with position 0 can match just at the very beginning, so this means "starts with
        // the mark"; a mark further down would not count.
        EXPECT_EQ(test::read_text(dir / name).rfind(kMark, 0), 0u) << name;
    }
    for (const auto& [name, content] : c.before) {
        EXPECT_EQ(test::read_text(dir / name), with_home(content)) << name << " was not the program's";
    }

    // No server name is passed here, so remove has to look in both servers' places. Cables written
    // for one server can still be removed while the other is running.
    const std::string removed = joined(forget_virtual_cables(places));
    EXPECT_NE(removed.find(with_home(c.remove_says)), std::string::npos) << removed;
    for (const auto& name : c.gone_after_remove) {
        EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    }
    for (const auto& [name, content] : c.before) {
        EXPECT_EQ(test::read_text(dir / name), with_home(content)) << name << " was not the program's";
    }
    // Whatever stays of ours creates no cable any more.
    for (const char* name : {kDropIn, kScript, kUserScript}) {
        // A marked file may remain in two cases: the emptied script and the default.pa the user
        // changed. The null sink is the module that makes a cable's render end, so its absence is
        // what shows that no cable comes back.
        if (std::filesystem::exists(dir / name) && test::read_text(dir / name).rfind(kMark, 0) == 0) {
            EXPECT_EQ(test::read_text(dir / name).find("module-null-sink"), std::string::npos) << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CableFilesTest, ::testing::ValuesIn(kCases), [](const auto& param_info) {
    return test::case_name(param_info.param.text, param_info.index);
});

// The files hold the commands each server reads at start, for both cables, in an order that works: the
// render end before the capture end that hears its monitor, and none stops the server when it fails.
TEST(CableFiles, FilesCreateBothCablesInOrder) {
    test::TempDir dir;
    // No older user script is given here, so default.pa in pulse_dir is the one to write. The
    // made-up system path comes back in the .include line checked below.
    const CableConfigPlaces places{.pipewire_pulse_dir = dir / "pw",
                                   .pulse_dir = dir / "pulse",
                                   .pulse_earlier_script = std::nullopt,
                                   .system_script = "/usr/share/x/default.pa"};
    // Both servers' files can stand side by side, as they go to different directories.
    ASSERT_TRUE(persist_virtual_cables(kPipeWire, places));
    ASSERT_TRUE(persist_virtual_cables(kPulseAudio, places));
    const std::string drop_in = test::read_text(dir / "pw/falandro-cabos.conf");
    const std::string script = test::read_text(dir / "pulse/falandro-cabos.pa");
    // In the drop-in the module arguments sit inside a quoted string, so their own quotes need a
    // backslash; the PulseAudio script below has them bare. Here "nofail" is a flag on each
    // command, while there one .nofail line covers the commands after it.
    EXPECT_NE(
        drop_in.find("pulse.cmd = [\n"
                     "    { cmd = \"load-module\" args = \"module-null-sink sink_name=falandro_cable_a "
                     "rate=48000 channels=2 sink_properties=\\\"device.description='CABLE-A Input (Virtual "
                     "Cable)'\\\"\" flags = [ \"nofail\" ] }\n"
                     "    { cmd = \"load-module\" args = \"module-remap-source "
                     "source_name=falandro_cable_a_out master=falandro_cable_a.monitor rate=48000 "
                     "channels=2 source_properties=\\\"device.description='CABLE-A Output (Virtual "
                     "Cable)'\\\"\" flags = [ \"nofail\" ] }\n"),
        std::string::npos)
        << drop_in;
    EXPECT_NE(drop_in.find("master=falandro_cable_b.monitor"), std::string::npos) << drop_in;
    EXPECT_NE(
        script.find(".nofail\nload-module module-null-sink sink_name=falandro_cable_a rate=48000 "
                    "channels=2 sink_properties=\"device.description='CABLE-A Input (Virtual Cable)'\"\n"
                    "load-module module-remap-source source_name=falandro_cable_a_out "
                    "master=falandro_cable_a.monitor"),
        std::string::npos)
        << script;
    // The space at the end keeps the check from being satisfied by a longer name that begins with
    // falandro_cable_b.
    EXPECT_NE(script.find("sink_name=falandro_cable_b "), std::string::npos) << script;
    // Once a user's default.pa exists, PulseAudio reads it in place of the system's, so the system
    // script has to be included or the usual devices would be lost. It comes before .nofail, which
    // therefore covers the cable script: a failure there does not stop the server.
    EXPECT_NE(test::read_text(dir / "pulse/default.pa")
                  .find(".include /usr/share/x/default.pa\n.nofail\n.include " +
                        (dir / "pulse/falandro-cabos.pa").string() + "\n"),
              std::string::npos);
    // Writing again replaces only what the program wrote, with the same text.
    ASSERT_TRUE(persist_virtual_cables(kPipeWire, places));
    // Equal text means that the second run neither appended the cables again nor wrote anything
    // that varies from run to run.
    EXPECT_EQ(test::read_text(dir / "pw/falandro-cabos.conf"), drop_in);
}

}  // namespace
}  // namespace vesk::audio
