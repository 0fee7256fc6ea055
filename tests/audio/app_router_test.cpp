/*
 * Checks how a program's playback and recording streams are moved onto the cable devices, recorded
 * on disk and moved back. The tests drive an AppRouter against a fake server whose state they
 * share: a test sets up streams, devices or failures there, calls the router and reads where the
 * streams ended up. A normal run goes through route_tick, perhaps route_new_streams, and then
 * restore_all or the router's destruction, while undo_leftovers starts from the files of a run
 * that never got that far. routing.state keeps where the streams were, and routing.memory what the
 * server remembered per program.
 */
#include "audio/route/app_router.h"

#include <gtest/gtest.h>

#include "audio/fake_routing_server.h"
#include "support/case_name.h"
#include "support/temp_dir.h"

namespace vesk::audio {
namespace {

using test::FakeServerState;

// Given to the router as its own process. Streams of this process stay put even when their program
// name matches.
constexpr std::uint32_t kOwnPid = 50;
constexpr std::uint32_t kCallPid = 100;
constexpr std::uint32_t kOtherPid = 200;

// The capture device comes first, then the playback device: recordings go to cable_a_out and
// playback goes to cable_b.
const RouteTargets kBoth{"cable_a_out", "cable_b"};
const RouteTargets kSpeakerOnly{std::nullopt, "cable_b"};

// A call program playing on the speakers and recording from the microphone, another program on the same
// devices, this process's own streams (under a name that would match) and a module's loopback.
class AppRouterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The last argument is the key under which state->entries remembers a device for this
        // program. The memory tests look the entry up by it.
        call_play = state->open(RouteFlow::Render, kCallPid, "fake-call-app", "speakers",
                                "sink-input-by-application-name:Fake");
        call_rec = state->open(RouteFlow::Capture, kCallPid, "fake-call-app", "mic",
                               "source-output-by-application-name:Fake");
        other_play = state->open(RouteFlow::Render, kOtherPid, "music", "speakers");
        own_play = state->open(RouteFlow::Render, kOwnPid, "fake-call-app", "speakers");
        loopback = state->open(RouteFlow::Capture, kCallPid, "fake-call-app", "mic");
        // This stream has the call program's process and name, so the module_owned flag is all
        // that keeps it from being routed.
        state->find(RouteFlow::Capture, loopback)->module_owned = true;
    }
    // Builds the router at first use and returns the same one afterwards. A test can therefore
    // prepare files and server state first, or put a router of its own into router_ before the
    // first call.
    AppRouter& router() {
        if (!router_) {
            router_ = std::make_unique<AppRouter>(dir / "routing.state",
                                                  std::make_unique<test::FakeRoutingServer>(state), kOwnPid);
        }
        return *router_;
    }
    std::string device(RouteFlow flow, std::uint32_t index) { return state->device_of(flow, index); }
    std::string state_file() { return vesk::test::read_text(dir / "routing.state"); }

    vesk::test::TempDir dir;
    // Shared with the fake server, so the tests can still read it after the router and its server
    // are gone.
    std::shared_ptr<FakeServerState> state = std::make_shared<FakeServerState>();
    // Differs from the streams' "fake-call-app" in case and outer spaces, so every match in these
    // tests also shows that both are ignored.
    std::vector<std::string> names{" FAKE-CALL-APP "};
    std::uint32_t call_play = 0, call_rec = 0, other_play = 0, own_play = 0, loopback = 0;
    // Declared last so that it is destroyed first: the router's destructor moves streams back and
    // deletes its files, which needs dir and state alive.
    std::unique_ptr<AppRouter> router_;
};

TEST_F(AppRouterTest, RoutesOnlyTheNamedProgramAndRecordsWhereItWas) {
    const auto routed = router().route_tick(names, kBoth);
    ASSERT_TRUE(routed) << routed.error().display_text();
    // One entry for the process, although two of its streams were moved.
    EXPECT_EQ(*routed, (std::vector<RoutedProcess>{{"fake-call-app", kCallPid}}));

    EXPECT_EQ(device(RouteFlow::Render, call_play), "cable_b");
    EXPECT_EQ(device(RouteFlow::Capture, call_rec), "cable_a_out");
    EXPECT_EQ(device(RouteFlow::Render, other_play), "speakers");
    EXPECT_EQ(device(RouteFlow::Render, own_play), "speakers");
    EXPECT_EQ(device(RouteFlow::Capture, loopback), "mic");
    // The columns are program, flow, previous device and cable. The other program, the own process
    // and the loopback leave no line.
    EXPECT_EQ(state_file(),
              "fake-call-app\tcap\tmic\tcable_a_out\n"
              "fake-call-app\tplay\tspeakers\tcable_b\n");

    // Already routed: nothing new, nothing moved again.
    const auto moves = state->moves.size();
    const auto again = router().route_tick(names, kBoth);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
    EXPECT_EQ(state->moves.size(), moves);
}

TEST_F(AppRouterTest, WithOnlyTheSpeakerTargetTheMicrophoneIsLeftAlone) {
    // Without a capture target the recording is neither moved nor recorded, so restoring will not
    // touch it either.
    ASSERT_TRUE(router().route_tick(names, kSpeakerOnly));
    EXPECT_EQ(device(RouteFlow::Render, call_play), "cable_b");
    EXPECT_EQ(device(RouteFlow::Capture, call_rec), "mic");
    EXPECT_EQ(state_file(), "fake-call-app\tplay\tspeakers\tcable_b\n");
}

TEST_F(AppRouterTest, NewStreamsOfARoutedProgramFollowAtOnceAndTheFirstPreviousStays) {
    ASSERT_TRUE(router().route_tick(names, kBoth));
    const std::string before = state_file();

    const auto late_headset = state->open(RouteFlow::Render, kCallPid, "fake-call-app", "headset");
    // Opened on the cable already (the server remembered it): left there.
    const auto late_on_cable = state->open(RouteFlow::Render, kCallPid, "fake-call-app", "cable_b");
    const auto stranger = state->open(RouteFlow::Render, kOtherPid, "music", "headset");
    // An event carries a flow and an index, no program, so the router has to look the stream up.
    // Index 999 finds none and is passed over.
    const std::vector<StreamEvent> events = {{RouteFlow::Render, late_headset},
                                             {RouteFlow::Render, late_on_cable},
                                             {RouteFlow::Render, stranger},
                                             {RouteFlow::Render, 999}};  // already gone
    // Empty although late_headset is moved: the result names processes that are newly routed, and
    // this one was routed by the tick.
    EXPECT_TRUE(router().route_new_streams(events, names, kBoth).empty());

    EXPECT_EQ(device(RouteFlow::Render, late_headset), "cable_b");
    EXPECT_EQ(device(RouteFlow::Render, late_on_cable), "cable_b");
    EXPECT_EQ(device(RouteFlow::Render, stranger), "headset");
    // The file still gives speakers as the previous device. The headset of the later stream does
    // not replace it.
    EXPECT_EQ(state_file(), before);
}

TEST_F(AppRouterTest, AFlowWithoutStreamsTakesTheDeviceOfItsFirstStream) {
    // Closes the recording before the first tick, so there is no device to note as its previous
    // one.
    state->streams.erase(std::remove_if(state->streams.begin(), state->streams.end(),
                                        [&](const RouteStream& s) { return s.index == call_rec; }),
                         state->streams.end());
    ASSERT_TRUE(router().route_tick(names, kBoth));
    // "-" stands for a previous device not known yet. The line is written all the same, so that a
    // recording opened later is recognised as part of a routed flow.
    EXPECT_EQ(state_file(),
              "fake-call-app\tcap\t-\tcable_a_out\n"
              "fake-call-app\tplay\tspeakers\tcable_b\n");

    const auto rec = state->open(RouteFlow::Capture, kCallPid, "fake-call-app", "headset_mic");
    const std::vector<StreamEvent> events = {{RouteFlow::Capture, rec}};
    router().route_new_streams(events, names, kBoth);
    EXPECT_EQ(device(RouteFlow::Capture, rec), "cable_a_out");
    // The first recording stream fills the gap: "-" becomes headset_mic, the device it was on
    // before the move.
    EXPECT_EQ(state_file(),
              "fake-call-app\tcap\theadset_mic\tcable_a_out\n"
              "fake-call-app\tplay\tspeakers\tcable_b\n");

    // And at the end it goes back there.
    EXPECT_TRUE(router().restore_all().empty());
    EXPECT_EQ(device(RouteFlow::Capture, rec), "headset_mic");
}

TEST_F(AppRouterTest, ANewStreamOfANamedProgramNotYetRoutedRoutesItWithoutWaitingForTheTick) {
    // No stream matches "nobody", so this tick succeeds without routing anything, and the program
    // is still unrouted when the event arrives.
    ASSERT_TRUE(router().route_tick(std::vector<std::string>{"nobody"}, kBoth));
    const auto late = state->open(RouteFlow::Render, 300, "Fake-Call-App", "speakers");
    const std::vector<StreamEvent> events = {{RouteFlow::Render, late}};
    const auto routed = router().route_new_streams(events, names, kBoth);
    // The event concerns process 300 alone, yet process 100 is routed too, since both match the
    // names now given. The result keeps the spelling each program uses for itself.
    EXPECT_EQ(routed, (std::vector<RoutedProcess>{{"fake-call-app", kCallPid}, {"Fake-Call-App", 300}}));
    EXPECT_EQ(device(RouteFlow::Render, late), "cable_b");
}

TEST_F(AppRouterTest, AFlowThatCannotBeMovedIsLeftAsItWasAndTriedAgain) {
    // A second playback stream in the same process makes the flow one that can be half moved:
    // call_play succeeds and this one fails.
    const auto second = state->open(RouteFlow::Render, kCallPid, "fake-call-app", "headset");
    state->failing_moves = {second};
    const auto routed = router().route_tick(names, kBoth);
    ASSERT_TRUE(routed);
    EXPECT_EQ(routed->size(), 1u);  // routed through its microphone
    EXPECT_EQ(device(RouteFlow::Render, call_play), "speakers") << "the half-moved flow is put back";
    EXPECT_EQ(device(RouteFlow::Render, second), "headset");
    // The playback flow has no line, because it was put back and so must not be undone later. The
    // recording is a flow of its own and stays routed.
    EXPECT_EQ(state_file(), "fake-call-app\tcap\tmic\tcable_a_out\n");

    state->failing_moves.clear();
    const auto retry = router().route_tick(names, kBoth);
    ASSERT_TRUE(retry);
    // Nothing new to report: the process was already named by the first tick, even though its
    // playback moves only now.
    EXPECT_TRUE(retry->empty());
    EXPECT_EQ(device(RouteFlow::Render, call_play), "cable_b");
    EXPECT_EQ(device(RouteFlow::Render, second), "cable_b");
    EXPECT_EQ(state_file(),
              "fake-call-app\tcap\tmic\tcable_a_out\n"
              "fake-call-app\tplay\tspeakers\tcable_b\n");
}

// failing is the key of a step in the fake server's failure table, and text is the complete
// message expected when that step fails.
struct StepCase {
    const char* failing;
    const char* text;
};

class AppRouterStepTest : public AppRouterTest, public ::testing::WithParamInterface<StepCase> {};

TEST_P(AppRouterStepTest, TickErrorsNameTheStep) {
    // The server's own words must come back at the end of the message, after the name of the step
    // that failed.
    state->failing[GetParam().failing] = "Connection terminated";
    const auto routed = router().route_tick(names, kBoth);
    ASSERT_FALSE(routed);
    EXPECT_EQ(routed.error().display_text(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppRouterStepTest,
    ::testing::Values(
        StepCase{"clients",
                 "erro do backend de áudio: roteamento por app (processos): Connection terminated"},
        StepCase{"streams", "erro do backend de áudio: roteamento por app (ler): Connection terminated"}),
    [](const auto& param_info) { return vesk::test::case_name(param_info.param.failing, param_info.index); });

// The server may return a stream to the cable it was routed to just after the undo moved it back.
TEST_F(AppRouterTest, AStreamTheServerReturnsToTheCableIsMovedBackAgainWhileTheUndoSettles) {
    // Assigned before the first router() call, which would otherwise build a router without the
    // last argument. The 40 ms bound how long the undo keeps watching, which keeps the test short.
    router_ =
        std::make_unique<AppRouter>(dir / "routing.state", std::make_unique<test::FakeRoutingServer>(state),
                                    kOwnPid, std::chrono::milliseconds(40));
    ASSERT_TRUE(router().route_tick(names, kBoth));
    // Once moved back to mic, this stream jumps to the cable again. A single pass over the streams
    // would leave it there, so restore_all has to look again.
    state->bounce_back[call_rec] = "cable_a_out";
    EXPECT_TRUE(router().restore_all().empty());
    EXPECT_EQ(device(RouteFlow::Render, call_play), "speakers");
    EXPECT_EQ(device(RouteFlow::Capture, call_rec), "mic");
}

TEST_F(AppRouterTest, RestoreMovesBackWhatIsStillOnTheCablesAndLeavesWhatTheUserMoved) {
    // Two playback streams share one line in the file, so the choice between restoring and leaving
    // has to be made for each stream by the device it is on now.
    const auto second_play = state->open(RouteFlow::Render, kCallPid, "fake-call-app", "speakers");
    ASSERT_TRUE(router().route_tick(names, kBoth));
    ASSERT_TRUE(std::filesystem::exists(dir / "routing.state"));
    // The user sends one stream to the headset during the call.
    state->find(RouteFlow::Render, second_play)->device = "headset";

    EXPECT_TRUE(router().restore_all().empty());
    EXPECT_EQ(device(RouteFlow::Render, call_play), "speakers");
    // It is no longer on cable_b, which is how the router knows that someone else moved it.
    EXPECT_EQ(device(RouteFlow::Render, second_play), "headset");
    EXPECT_EQ(device(RouteFlow::Capture, call_rec), "mic");
    EXPECT_FALSE(std::filesystem::exists(dir / "routing.state"));
    EXPECT_TRUE(router().records().empty());
}

TEST_F(AppRouterTest, RestoreUsesTheCurrentDefaultWhenThePreviousDeviceIsGone) {
    ASSERT_TRUE(router().route_tick(names, kBoth));
    // "speakers", the recorded previous device, is no longer among the sinks, so moving the stream
    // back there is impossible.
    state->sinks = {"cable_b", "new_speakers"};
    state->default_sink = "new_speakers";
    EXPECT_TRUE(router().restore_all().empty());
    EXPECT_EQ(device(RouteFlow::Render, call_play), "new_speakers");
}

TEST_F(AppRouterTest, RestoreReportsEachFailureWithTheProgramAndItsProcess) {
    ASSERT_TRUE(router().route_tick(names, kBoth));
    // Set after routing, so that the way onto the cable works and the way back fails.
    state->failing_moves = {call_play};
    const auto failures = router().restore_all();
    EXPECT_EQ(failures,
              (std::vector<std::string>{"fake-call-app (100): erro do backend de áudio: roteamento por "
                                        "app (definir): No such entity"}));
    // One failed move does not stop the others, and the state file goes away even so: the failure
    // is reported to the caller, not kept for the next start.
    EXPECT_EQ(device(RouteFlow::Capture, call_rec), "mic");
    EXPECT_FALSE(std::filesystem::exists(dir / "routing.state"));
}

TEST_F(AppRouterTest, ThePerApplicationMemoryIsPutBackAsItWasBeforeTheRun) {
    // The server remembered a volume and the headset for the program's playback; nothing for its recording.
    RestoreEntry before{"sink-input-by-application-name:Fake", "headset", {1, 2}, {30000, 40000}, true};
    state->entries[before.name] = before;
    ASSERT_TRUE(router().route_tick(names, kBoth));
    EXPECT_EQ(state->entries["sink-input-by-application-name:Fake"].device, "cable_b");
    EXPECT_EQ(state->entries["source-output-by-application-name:Fake"].device, "cable_a_out");

    // The columns are entry name, cable, whether an entry existed before, and its device. Playback
    // had one with the headset, hence 1 and headset; the recording had none, hence 0 and an empty
    // device.
    EXPECT_EQ(vesk::test::read_text(dir / "routing.memory"),
              "sink-input-by-application-name:Fake\tcable_b\t1\theadset\n"
              "source-output-by-application-name:Fake\tcable_a_out\t0\t\n");

    EXPECT_TRUE(router().restore_all().empty());
    // The comparison covers the whole entry, so the volume must survive the routing as well as the
    // device.
    EXPECT_EQ(state->entries["sink-input-by-application-name:Fake"], before);
    // An entry that did not exist before is removed, not left behind with an empty device.
    EXPECT_FALSE(state->entries.contains("source-output-by-application-name:Fake"));
    EXPECT_FALSE(std::filesystem::exists(dir / "routing.memory"));
}

TEST_F(AppRouterTest, WhatTheUserMovedDuringTheRunIsKeptInTheMemoryToo) {
    ASSERT_TRUE(router().route_tick(names, kBoth));
    // The user moves the call to the headset (the server remembers that) and later closes its recording
    // and sets the memory of the recording by hand.
    ASSERT_TRUE(router().server().move(RouteFlow::Render, call_play, "headset"));
    // With its stream closed, the recording has nothing left to move, so its memory entry is
    // judged on its own.
    state->streams.erase(std::remove_if(state->streams.begin(), state->streams.end(),
                                        [&](const RouteStream& s) { return s.index == call_rec; }),
                         state->streams.end());
    state->entries["source-output-by-application-name:Fake"].device = "headset_mic";

    EXPECT_TRUE(router().restore_all().empty());
    EXPECT_EQ(device(RouteFlow::Render, call_play), "headset");
    // Neither entry names its cable any more, so both count as the user's choice and are kept,
    // although routing.memory recorded them as changed.
    EXPECT_EQ(state->entries["sink-input-by-application-name:Fake"].device, "headset");
    EXPECT_EQ(state->entries["source-output-by-application-name:Fake"].device, "headset_mic");
}

TEST_F(AppRouterTest, TheMemoryOfAProgramWhoseStreamsClosedIsPutBackToo) {
    ASSERT_TRUE(router().route_tick(names, kBoth));
    // No stream is left to move, yet routing created two memory entries. Left in place, they would
    // send the program to the cables the next time it opens.
    state->streams.clear();
    EXPECT_TRUE(router().restore_all().empty());
    EXPECT_TRUE(state->entries.empty());
}

TEST_F(AppRouterTest, DroppingTheRouterRestoresToo) {
    ASSERT_TRUE(router().route_tick(names, kBoth));
    // The destructor does the same undo as restore_all, so a normal exit needs no explicit call.
    router_.reset();
    EXPECT_EQ(device(RouteFlow::Render, call_play), "speakers");
    EXPECT_EQ(device(RouteFlow::Capture, call_rec), "mic");
    EXPECT_FALSE(std::filesystem::exists(dir / "routing.state"));
}

// A run killed while the program was routed: its streams are still on the cables.
class LeftoverTest : public AppRouterTest {
  protected:
    // The devices are set directly, without the server's move, so state->moves counts just what
    // the undo does. The first line differs in case and still matches. The one with "mic" as its
    // flow has no effect: the recording ends on mic, not headset_mic. gone-app has no streams and
    // adds nothing to the count.
    void SetUp() override {
        AppRouterTest::SetUp();
        state->find(RouteFlow::Render, call_play)->device = "cable_b";
        state->find(RouteFlow::Capture, call_rec)->device = "cable_a_out";
        vesk::test::write_text(dir / "routing.state",
                               "FAKE-CALL-APP\tplay\tspeakers\tcable_b\n"
                               "fake-call-app\tcap\t-\tcable_a_out\n"
                               "fake-call-app\tmic\theadset_mic\tcable_a_out\n"
                               "gone-app\tplay\tspeakers\tcable_b\n");
    }
};

TEST_F(LeftoverTest, PutsBackWhatIsStillRoutedAndDeletesTheFile) {
    const auto undone = router().undo_leftovers();
    ASSERT_TRUE(undone) << undone.error().display_text();
    // Counted per process and flow: playback and recording of process 100.
    EXPECT_EQ(*undone, 2u);
    EXPECT_EQ(device(RouteFlow::Render, call_play), "speakers");
    EXPECT_EQ(device(RouteFlow::Capture, call_rec), "mic");  // "-": the current default
    EXPECT_FALSE(std::filesystem::exists(dir / "routing.state"));
}

TEST_F(LeftoverTest, AStreamTheUserMovedMeanwhileIsLeftAlone) {
    // The file says cable_b but the stream is elsewhere, so its line is passed over and the count
    // drops from 2 to 1.
    state->find(RouteFlow::Render, call_play)->device = "headset";
    const auto undone = router().undo_leftovers();
    ASSERT_TRUE(undone);
    EXPECT_EQ(*undone, 1u);
    EXPECT_EQ(device(RouteFlow::Render, call_play), "headset");
    EXPECT_EQ(device(RouteFlow::Capture, call_rec), "mic");
}

TEST_F(LeftoverTest, LinesOfSeveralProcessesOfOneProgramUndoEachStreamOnce) {
    const auto second = state->open(RouteFlow::Render, 101, "fake-call-app", "cable_b");
    // The three lines are candidates for the same flow, tried in order: "-" names no device,
    // gone_sink does not exist, so headset is taken. This file has no "cap" line, so the recording
    // stays where it is.
    vesk::test::write_text(dir / "routing.state",
                           "fake-call-app\tplay\t-\tcable_b\n"
                           "fake-call-app\tplay\tgone_sink\tcable_b\n"
                           "fake-call-app\tplay\theadset\tcable_b\n");
    const auto undone = router().undo_leftovers();
    ASSERT_TRUE(undone);
    EXPECT_EQ(*undone, 2u) << "one per process";
    // The first previous device that still exists.
    EXPECT_EQ(device(RouteFlow::Render, call_play), "headset");
    EXPECT_EQ(device(RouteFlow::Render, second), "headset");
    // Two streams, two moves. Working line by line could have moved the same stream up to three
    // times.
    EXPECT_EQ(state->moves.size(), 2u);
}

TEST_F(LeftoverTest, TheMemoryOfAProgramWithoutStreamsIsPutBackWhereItStillNamesTheCable) {
    state->streams.clear();
    state->entries["sink-input-by-application-name:Fake"] = {
        "sink-input-by-application-name:Fake", "cable_b", {1, 2}, {100, 200}, false};
    state->entries["source-output-by-application-name:Fake"] = {
        "source-output-by-application-name:Fake", "cable_a_out", {}, {}, false};
    state->entries["sink-input-by-media-role:phone"] = {
        "sink-input-by-media-role:phone", "headset", {}, {}, false};
    // The third line names cable_b but the entry now holds headset, so it is skipped. A line
    // without the expected columns is skipped as well and does not stop the others.
    vesk::test::write_text(dir / "routing.memory",
                           "sink-input-by-application-name:Fake\tcable_b\t1\tspeakers\n"
                           "source-output-by-application-name:Fake\tcable_a_out\t0\t\n"
                           "sink-input-by-media-role:phone\tcable_b\t0\t\n"
                           "broken line\n");
    const auto undone = router().undo_leftovers();
    ASSERT_TRUE(undone);
    // The count covers streams. Memory entries put back are not part of it.
    EXPECT_EQ(*undone, 0u);
    // Just the device changes; the rest of the entry keeps what the server holds now, since the
    // file does not store it.
    EXPECT_EQ(state->entries["sink-input-by-application-name:Fake"],
              (RestoreEntry{"sink-input-by-application-name:Fake", "speakers", {1, 2}, {100, 200}, false}));
    EXPECT_FALSE(state->entries.contains("source-output-by-application-name:Fake"));
    EXPECT_EQ(state->entries["sink-input-by-media-role:phone"].device, "headset") << "changed since: left";
    EXPECT_FALSE(std::filesystem::exists(dir / "routing.memory"));
}

TEST_F(LeftoverTest, AFailureToLookLeavesTheFileForTheNextStart) {
    // The process list is needed to match lines with streams, so the undo fails before it moves
    // anything and the file is still accurate.
    state->failing["clients"] = "Connection refused";
    const auto undone = router().undo_leftovers();
    ASSERT_FALSE(undone);
    EXPECT_EQ(undone.error().display_text(),
              "erro do backend de áudio: roteamento por app (processos): Connection refused");
    EXPECT_TRUE(std::filesystem::exists(dir / "routing.state"));
}

TEST_F(AppRouterTest, NoStateFileMeansNothingToUndo) {
    const auto undone = router().undo_leftovers();
    ASSERT_TRUE(undone);
    // A missing file is the usual start after a clean exit, so it gives zero and not an error.
    EXPECT_EQ(*undone, 0u);
    EXPECT_TRUE(state->moves.empty());
}

}  // namespace
}  // namespace vesk::audio
