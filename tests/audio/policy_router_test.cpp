/*
 * Checks PolicyRouter directly, without a thread, against a fake policy that records each set as
 * text. Routing reads a process's present device, sets the cable for both roles and writes the
 * earlier device to the state file; restore_all or the destructor later uses those records to put
 * things back. undo_leftovers does the same from a file that an earlier run left, but only where
 * the preference still points at the cable. The helpers that wrap a device id into an interface
 * path and unwrap it are covered first, since the recorded sets contain such paths.
 */
#include "audio/route/policy_router.h"

#include <gtest/gtest.h>

#include "audio/fake_audio_policy.h"
#include "audio/route/route_state_file.h"
#include "support/case_name.h"
#include "support/temp_dir.h"

namespace vesk::audio {
namespace {

using test::kCableAOutput;
using test::kCableBInput;
using test::kHeadset;
using test::kMic;
using test::kSpeakers;

// Microphone target first, speaker target second: capture goes to kCableAOutput and render to
// kCableBInput.
const RouteTargets kBoth{kCableAOutput, kCableBInput};

struct PathCase {
    const char* name;
    RouteFlow flow;
    const char* id;
    const char* path;
};

class DeviceInterfacePathTest : public ::testing::TestWithParam<PathCase> {};

// Goes both ways with one pair of strings: the flow picks the class at the end of the path, and
// unwrapping needs no flow because it knows both classes.
TEST_P(DeviceInterfacePathTest, WrapsTheIdAndGetsItBack) {
    const auto& c = GetParam();
    EXPECT_EQ(device_interface_path(c.flow, c.id), c.path);
    EXPECT_EQ(device_id_from_path(c.path), c.id);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceInterfacePathTest,
    ::testing::Values(
        PathCase{"Render", RouteFlow::Render, "{0.0.0.00000000}.{abc}",
                 R"(\\?\SWD#MMDEVAPI#{0.0.0.00000000}.{abc}#{e6327cad-dcec-4949-ae8a-991e976a79d2})"},
        PathCase{"Capture", RouteFlow::Capture, "{0.0.1.00000000}.{def}",
                 R"(\\?\SWD#MMDEVAPI#{0.0.1.00000000}.{def}#{2eef81be-33fa-4800-9670-1cd474972c3f})"}),
    vesk::test::name_field);

struct ExtractCase {
    const char* name;
    const char* path;
    const char* id;
};

class DeviceIdFromPathTest : public ::testing::TestWithParam<ExtractCase> {};

// Prefix and class are removed independently, so a path that lacks either one still gives its id,
// and a bare id comes back unchanged. With only the class in the input nothing remains, and the
// result is an empty string rather than an error.
TEST_P(DeviceIdFromPathTest, RemovesThePrefixExactlyAndEitherClassIgnoringCase) {
    EXPECT_EQ(device_id_from_path(GetParam().path), GetParam().id);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceIdFromPathTest,
    ::testing::Values(ExtractCase{"ClassInCapitals",
                                  R"(\\?\SWD#MMDEVAPI#{x}#{E6327CAD-DCEC-4949-AE8A-991E976A79D2})", "{x}"},
                      // Whichever flow was asked for, either class comes off.
                      ExtractCase{"CaptureClassOnAnyPath",
                                  R"(\\?\SWD#MMDEVAPI#{x}#{2eef81be-33fa-4800-9670-1cd474972c3f})", "{x}"},
                      ExtractCase{"NoPrefix", "{x}#{e6327cad-dcec-4949-ae8a-991e976a79d2}", "{x}"},
                      ExtractCase{"NoClass", R"(\\?\SWD#MMDEVAPI#{x})", "{x}"},
                      // The prefix is compared exactly.
                      ExtractCase{"PrefixInOtherCase", R"(\\?\swd#mmdevapi#{x})", R"(\\?\swd#mmdevapi#{x})"},
                      ExtractCase{"BareId", "{x}", "{x}"},
                      ExtractCase{"OnlyTheClass", "#{e6327cad-dcec-4949-ae8a-991e976a79d2}", ""}),
    vesk::test::name_field);

// The router against a fake policy: Discord.exe (100) and MS-Teams.exe (200) run, with a speaker of their own
// for Discord.
class PolicyRouterTest : public ::testing::Test {
  protected:
    // No lock is taken on the state in these tests, as everything runs on the test's own thread.
    // explorer.exe is there as a process that no test names, so it must never show up among the
    // sets.
    void SetUp() override {
        state->processes = {{"explorer.exe", 10}, {"Discord.exe", 100}, {"MS-Teams.exe", 200}};
        state->prefer(100, RouteFlow::Render, kSpeakers);
    }
    // The router is built straight into the caller's variable, with no temporary whose destructor
    // would restore too early. It restores when that variable goes out of scope, so a test has to
    // make its checks on routed state before then.
    PolicyRouter make() {
        return PolicyRouter(dir / "routing.state", std::make_unique<test::FakeAudioPolicy>(state));
    }
    std::string state_file() { return vesk::test::read_text(dir / "routing.state"); }
    std::vector<std::string> names(std::initializer_list<const char*> list) {
        return {list.begin(), list.end()};
    }

    vesk::test::TempDir dir;
    std::shared_ptr<test::FakePolicyState> state = std::make_shared<test::FakePolicyState>();
};

// The recorded order is part of the check: render before capture, and multimedia before console
// within each flow. The file is ordered differently, by name and then flow word, so "cap" comes
// before "play". Its fields are name, flow, earlier device and cable, parted by tabs, with a dash
// where there was no earlier device.
TEST_F(PolicyRouterTest, RoutesTheSpeakerThenTheMicrophoneForBothRolesAndKeepsWhatWasThere) {
    auto router = make();
    const auto routed = router.route_tick(names({"discord.exe"}), kBoth);
    ASSERT_TRUE(routed) << routed.error().display_text();
    EXPECT_EQ(*routed, (std::vector<RoutedProcess>{{"Discord.exe", 100}}));
    EXPECT_EQ(state->sets,
              (std::vector<std::string>{
                  "100 play multimedia " + device_interface_path(RouteFlow::Render, kCableBInput),
                  "100 play console " + device_interface_path(RouteFlow::Render, kCableBInput),
                  "100 cap multimedia " + device_interface_path(RouteFlow::Capture, kCableAOutput),
                  "100 cap console " + device_interface_path(RouteFlow::Capture, kCableAOutput),
              }));
    EXPECT_EQ(state_file(), "Discord.exe\tcap\t-\t" + kCableAOutput + "\nDiscord.exe\tplay\t" + kSpeakers +
                                "\t" + kCableBInput + "\n");

    // Routed once: the next ticks leave it alone.
    ASSERT_TRUE(router.route_tick(names({"discord.exe"}), kBoth));
    // Still the four sets of the first tick: two flows times two roles.
    EXPECT_EQ(state->sets.size(), 4u);
}

TEST_F(PolicyRouterTest, NamesMatchIgnoringAsciiCaseAndTheFileKeepsTheSystemsSpelling) {
    auto router = make();
    // The blanks around the configured name are dropped before it is compared.
    const auto routed = router.route_tick(names({"  ms-teams.exe "}), {std::nullopt, kCableBInput});
    ASSERT_TRUE(routed);
    EXPECT_EQ(*routed, (std::vector<RoutedProcess>{{"MS-Teams.exe", 200}}));
    EXPECT_EQ(state_file(), "MS-Teams.exe\tplay\t-\t" + kCableBInput + "\n");
}

TEST_F(PolicyRouterTest, WithOnlyTheSpeakerTargetOnlyRenderPreferencesAreWritten) {
    auto router = make();
    ASSERT_TRUE(router.route_tick(names({"Discord.exe", "ms-teams.exe"}), {std::nullopt, kCableBInput}));
    // Two processes, one flow and two roles make four sets.
    ASSERT_EQ(state->sets.size(), 4u);
    for (const auto& set : state->sets) {
        EXPECT_NE(set.find(" play "), std::string::npos) << set;
    }
    EXPECT_FALSE(state->preferred(100, RouteFlow::Capture));
}

TEST_F(PolicyRouterTest, TheStateFileIsRewrittenSortedWithEveryProcessRouted) {
    // Replaces the list from SetUp, so Discord.exe is absent at the first tick. Its speaker
    // preference stays in the state, which is why its line below still has an earlier device.
    state->processes = {{"Zoom.exe", 300}};
    auto router = make();
    ASSERT_TRUE(router.route_tick(names({"zoom.exe", "discord.exe"}), kBoth));
    state->processes.push_back({"Discord.exe", 100});
    const auto routed = router.route_tick(names({"zoom.exe", "discord.exe"}), kBoth);
    ASSERT_TRUE(routed);
    // A tick returns only what it routed itself; Zoom.exe was handled at the first one and is not
    // repeated.
    EXPECT_EQ(*routed, (std::vector<RoutedProcess>{{"Discord.exe", 100}}));
    const std::string text = state_file();
    // The file is the router's full set of records, not just the latest tick's. Discord.exe was
    // routed second but sorts ahead of Zoom.exe.
    EXPECT_EQ(text, format_route_state(router.records()));
    EXPECT_EQ(text, "Discord.exe\tcap\t-\t" + kCableAOutput + "\nDiscord.exe\tplay\t" + kSpeakers + "\t" +
                        kCableBInput + "\nZoom.exe\tcap\t-\t" + kCableAOutput + "\nZoom.exe\tplay\t-\t" +
                        kCableBInput + "\n");
}

TEST_F(PolicyRouterTest, AFlowThatCannotBeSetIsLeftAndTheRestOfTheProcessRouted) {
    // Fails both roles of this one flow, unlike the failing switch, which hits an operation for
    // every process.
    state->failing_sets.insert({100, RouteFlow::Capture});
    auto router = make();
    const auto routed = router.route_tick(names({"discord.exe"}), kBoth);
    ASSERT_TRUE(routed);
    EXPECT_EQ(routed->size(), 1u);
    // Only a flow that was really set gets a line, so a later undo will not touch the microphone.
    EXPECT_EQ(state_file(), "Discord.exe\tplay\t" + kSpeakers + "\t" + kCableBInput + "\n");
    // The flow that failed is not tried again: the process is handled.
    state->failing_sets.clear();
    ASSERT_TRUE(router.route_tick(names({"discord.exe"}), kBoth));
    EXPECT_FALSE(state->preferred(100, RouteFlow::Capture));
}

TEST_F(PolicyRouterTest, AFlowSetForOneRoleOnlyGoesBackToWhatItWas) {
    state->prefer(100, RouteFlow::Capture, kMic);
    // Only the console role fails here. It is set second, so the multimedia role has already been
    // changed when the refusal comes.
    state->failing_console_sets.insert({100, RouteFlow::Capture});
    auto router = make();
    ASSERT_TRUE(router.route_tick(names({"discord.exe"}), kBoth));
    // The multimedia role took the cable before the console role refused: it is the app's own again.
    EXPECT_EQ(state->preferred(100, RouteFlow::Capture, AudioRole::Multimedia), kMic);
    EXPECT_EQ(state_file(), "Discord.exe\tplay\t" + kSpeakers + "\t" + kCableBInput + "\n");
}

// op is the key in the fake's failing map, naming the policy operation that has to fail.
struct FailureCase {
    const char* name;
    const char* op;
};

class PolicyRouterRetryTest : public PolicyRouterTest, public ::testing::WithParamInterface<FailureCase> {};

// The counterpart of the half-routed process: one flow set marks a process as handled, none leaves
// it open for the next tick. A failed read counts like a failed set, because without the earlier
// device there would be nothing to put back, so the flow is not set at all.
TEST_P(PolicyRouterRetryTest, AProcessWithNothingRoutedIsTriedAgainAtTheNextTick) {
    state->failing[GetParam().op] = "Acesso negado (0x80070005)";
    auto router = make();
    const auto first = router.route_tick(names({"discord.exe"}), kBoth);
    ASSERT_TRUE(first) << "a failing flow is skipped silently";
    EXPECT_TRUE(first->empty());
    // With no records there is no file either, so the next run finds nothing to undo.
    EXPECT_FALSE(std::filesystem::exists(dir / "routing.state"));
    EXPECT_EQ(state->preferred(100, RouteFlow::Render), kSpeakers);

    state->failing.clear();
    const auto second = router.route_tick(names({"discord.exe"}), kBoth);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, (std::vector<RoutedProcess>{{"Discord.exe", 100}}));
    EXPECT_EQ(state->preferred(100, RouteFlow::Render), kCableBInput);
}

INSTANTIATE_TEST_SUITE_P(Cases, PolicyRouterRetryTest,
                         ::testing::Values(FailureCase{"ReadFails", "get"}, FailureCase{"SetFails", "set"}),
                         vesk::test::name_field);

// Unlike a failing flow, which is skipped in silence, a failing process list leaves nothing to
// work on, so the tick returns the error.
TEST_F(PolicyRouterTest, AProcessListThatFailsEndsTheTickWithItsStep) {
    state->failing["processes"] = "Acesso negado";
    auto router = make();
    const auto routed = router.route_tick(names({"discord.exe"}), kBoth);
    ASSERT_FALSE(routed);
    EXPECT_EQ(routed.error().display_text(),
              "erro do backend de áudio: roteamento por app (processos): Acesso negado");
}

// Puts back by the records alone, without looking at the present device. Pid 200 had no speaker
// preference before routing, so the headset chosen since is removed as well; undo_leftovers would
// have kept it.
TEST_F(PolicyRouterTest, RestoreAllSetsBackWhatWasThereWhateverItIsNow) {
    auto router = make();
    ASSERT_TRUE(router.route_tick(names({"discord.exe", "ms-teams.exe"}), kBoth));
    // Changed by the user meanwhile: put back all the same, as the run's own routing is undone.
    state->prefer(200, RouteFlow::Render, kHeadset);
    EXPECT_TRUE(router.restore_all().empty());
    for (const AudioRole role : {AudioRole::Multimedia, AudioRole::Console}) {
        EXPECT_EQ(state->preferred(100, RouteFlow::Render, role), kSpeakers);
        EXPECT_FALSE(state->preferred(100, RouteFlow::Capture, role));
        EXPECT_FALSE(state->preferred(200, RouteFlow::Render, role));
        EXPECT_FALSE(state->preferred(200, RouteFlow::Capture, role));
    }
    // The text null is a removed preference. Pid 200's capture flow coming last shows that putting
    // back follows the order of routing.
    EXPECT_EQ(state->sets.back(), "200 cap console null");
    EXPECT_FALSE(std::filesystem::exists(dir / "routing.state"));
    EXPECT_TRUE(router.records().empty());
}

TEST_F(PolicyRouterTest, RestoreFailuresNameTheProcessAndTheStep) {
    auto router = make();
    ASSERT_TRUE(router.route_tick(names({"discord.exe", "ms-teams.exe"}), {std::nullopt, kCableBInput}));
    // Set after routing, so that only the way back fails.
    state->failing_sets.insert({200, RouteFlow::Render});
    // One message for the flow, not one for each role. The failure does not stop the rest:
    // Discord.exe gets its speaker back and the state file is removed all the same.
    EXPECT_EQ(router.restore_all(),
              (std::vector<std::string>{"MS-Teams.exe (200): erro do backend de áudio: roteamento por app "
                                        "(definir): Elemento não encontrado (0x80070490)"}));
    EXPECT_EQ(state->preferred(100, RouteFlow::Render), kSpeakers);
    EXPECT_FALSE(std::filesystem::exists(dir / "routing.state"));
}

// The inner scope ends the router's life without a call to restore_all, so the destructor alone
// must do the work.
TEST_F(PolicyRouterTest, DroppingTheRouterRestores) {
    {
        auto router = make();
        ASSERT_TRUE(router.route_tick(names({"discord.exe"}), kBoth));
        // Shows that the routing did take hold; without it the checks after the scope could pass
        // with nothing ever changed.
        ASSERT_EQ(state->preferred(100, RouteFlow::Render), kCableBInput);
    }
    EXPECT_EQ(state->preferred(100, RouteFlow::Render), kSpeakers);
    EXPECT_FALSE(state->preferred(100, RouteFlow::Capture));
    EXPECT_FALSE(std::filesystem::exists(dir / "routing.state"));
}

// A state file left by a run that did not end, and what the next run finds.
struct LeftoverCase {
    const char* name;
    std::string file;
    std::vector<RunningProcess> running;
    // Discord's speaker (pid 100) now; none = no preference.
    std::optional<std::string> now;
    // Counts process and flow pairs, so setting both roles of one speaker back is 1.
    std::size_t restored;
    std::optional<std::string> after;  // Discord's speaker after the undo
};

class UndoLeftoversTest : public PolicyRouterTest, public ::testing::WithParamInterface<LeftoverCase> {};

// Each case starts from one state file and one present device. The preference is set back only if
// it equals the cable named in the line; anything else is taken as a later choice and kept. The
// file is removed in either case, even when nothing was restored.
TEST_P(UndoLeftoversTest, PutsBackOnlyWhatStillPointsAtTheCable) {
    const auto& c = GetParam();
    state->processes = c.running;
    // Drops the speaker that SetUp gave Discord, so that a case with no present device really has
    // none.
    state->paths.clear();
    if (c.now) {
        state->prefer(100, RouteFlow::Render, *c.now);
    }
    vesk::test::write_text(dir / "routing.state", c.file);
    auto router = make();
    const auto undone = router.undo_leftovers();
    ASSERT_TRUE(undone) << undone.error().display_text();
    EXPECT_EQ(*undone, c.restored);
    for (const AudioRole role : {AudioRole::Multimedia, AudioRole::Console}) {
        EXPECT_EQ(state->preferred(100, RouteFlow::Render, role), c.after);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "routing.state"));
}

const std::string kDiscordLine = "Discord.exe\tplay\t" + kSpeakers + "\t" + kCableBInput + "\n";
const std::vector<RunningProcess> kDiscordRuns = {{"Discord.exe", 100}};

// Two cases traced: StillOnTheCable finds pid 100 on kCableBInput, the same as in the line, so it
// sets kSpeakers and counts 1. ChangedByTheUser finds kHeadset instead, so it sets nothing and
// counts 0. A flow word other than "play" or "cap", such as "mic", makes the line count for
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, UndoLeftoversTest,
    ::testing::Values(
        LeftoverCase{"StillOnTheCable", kDiscordLine, kDiscordRuns, kCableBInput, 1, kSpeakers},
        LeftoverCase{"ChangedByTheUser", kDiscordLine, kDiscordRuns, kHeadset, 0, kHeadset},
        LeftoverCase{"NoPreferenceNow", kDiscordLine, kDiscordRuns, std::nullopt, 0, std::nullopt},
        LeftoverCase{"NoPreviousIsRemoved", "Discord.exe\tplay\t-\t" + kCableBInput + "\n", kDiscordRuns,
                     kCableBInput, 1, std::nullopt},
        // Names and ids compare ignoring ASCII case: the system may spell either differently.
        LeftoverCase{"OtherCases",
                     "discord.EXE\tplay\t" + kSpeakers + "\t{0.0.0.00000000}.{9E2F-CABLE-B-INPUT}\n",
                     kDiscordRuns, kCableBInput, 1, kSpeakers},
        LeftoverCase{"MicFlowIsIgnored", "Discord.exe\tmic\t" + kSpeakers + "\t" + kCableBInput + "\n",
                     kDiscordRuns, kCableBInput, 0, kCableBInput},
        // The program is not running: its line goes with the file, its preference stays.
        LeftoverCase{"NotRunning", kDiscordLine, {{"Zoom.exe", 300}}, kCableBInput, 0, kCableBInput},
        LeftoverCase{"EmptyFile", "", kDiscordRuns, kCableBInput, 0, kCableBInput}),
    vesk::test::name_field);

// One line applies to every process with that name. Pid 100 gives 1 for its speaker and nothing
// for its microphone, which has no preference; pid 101 gives 1 for each flow, so the sum is 3.
TEST_F(PolicyRouterTest, LeftoversOfEveryProcessOfTheProgramAreCounted) {
    state->processes = {{"Discord.exe", 100}, {"Discord.exe", 101}};
    state->prefer(100, RouteFlow::Render, kCableBInput);
    state->prefer(101, RouteFlow::Render, kCableBInput);
    state->prefer(101, RouteFlow::Capture, kCableAOutput);
    vesk::test::write_text(dir / "routing.state",
                           kDiscordLine + "Discord.exe\tcap\t" + kMic + "\t" + kCableAOutput + "\n");
    auto router = make();
    EXPECT_EQ(router.undo_leftovers(), 3u);
    EXPECT_EQ(state->preferred(101, RouteFlow::Capture), kMic);
    EXPECT_EQ(state->preferred(101, RouteFlow::Render), kSpeakers);
    EXPECT_EQ(state->preferred(100, RouteFlow::Render), kSpeakers);
    EXPECT_FALSE(state->preferred(100, RouteFlow::Capture));
}

TEST_F(PolicyRouterTest, WithoutAStateFileNothingIsAsked) {
    // The list would fail if it were asked for, so a result of 0 instead of an error proves that a
    // missing file ends the work first.
    state->failing["processes"] = "Acesso negado";
    auto router = make();
    EXPECT_EQ(router.undo_leftovers(), 0u);
    EXPECT_TRUE(state->sets.empty());
}

class UndoFailureTest : public PolicyRouterTest, public ::testing::WithParamInterface<FailureCase> {};

// As long as the router cannot see what is running or what is set, it cannot tell which lines
// still apply. It returns the error and leaves the file untouched, so that the record of the
// earlier devices is not lost.
TEST_P(UndoFailureTest, AFailedLookIsTheErrorAndTheFileStaysForTheNextRun) {
    state->prefer(100, RouteFlow::Render, kCableBInput);
    vesk::test::write_text(dir / "routing.state", kDiscordLine);
    state->failing[GetParam().op] = "Acesso negado";
    auto router = make();
    const auto undone = router.undo_leftovers();
    ASSERT_FALSE(undone);
    // The step in the message follows the failing operation: "get" gives "ler" and "processes"
    // gives "processos".
    EXPECT_EQ(undone.error().display_text(), std::string("erro do backend de áudio: roteamento por app (") +
                                                 (std::string(GetParam().op) == "get" ? "ler" : "processos") +
                                                 "): Acesso negado");
    EXPECT_EQ(state_file(), kDiscordLine);
}

INSTANTIATE_TEST_SUITE_P(Cases, UndoFailureTest,
                         ::testing::Values(FailureCase{"ReadFails", "get"},
                                           FailureCase{"ListFails", "processes"}),
                         vesk::test::name_field);

// A failed set is handled differently from a failed look: no error is returned, the flow is just
// left out of the count and the file is still removed.
TEST_F(PolicyRouterTest, AFailedSetBackIsNotCounted) {
    state->prefer(100, RouteFlow::Render, kCableBInput);
    vesk::test::write_text(dir / "routing.state", kDiscordLine);
    state->failing["set"] = "Acesso negado";
    auto router = make();
    EXPECT_EQ(router.undo_leftovers(), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir / "routing.state"));
}

}  // namespace
}  // namespace vesk::audio
