/*
 * Checks how a text query is turned into one audio device, how the two ends of a virtual cable are
 * recognised as a pair, and how a route's microphone and speaker follow from both. Two fixed
 * device lists feed the table of resolve cases and the route tests, while tests that need an
 * unusual device build their own list. Expected messages are compared as full text, so wording,
 * quoting and the order of candidates are all part of what is checked.
 */
#include "audio/device_matching.h"
#include "support/case_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::audio {
namespace {

// Rate and channel count are the same for each device built here, so only id, name, kind and the
// default flag can decide a result.
DeviceInfo dev(std::string id, std::string name, DeviceKind kind, bool is_default = false) {
    return DeviceInfo{.id = std::move(id),
                      .name = std::move(name),
                      .sample_rate_hz = 48000,
                      .channels = 2,
                      .kind = kind,
                      .is_default = is_default};
}

// The names are chosen to overlap: "cable" is part of two of them and so ambiguous, while
// "CABLE-A" is part of one. Another playback name containing "cable" would change the candidate
// list that the ambiguity case expects.
const std::vector<DeviceInfo> kPlayback = {
    dev("alsa_output.pci.analog-stereo", "Alto-falantes internos", DeviceKind::Playback, true),
    dev("cable_a_in", "CABLE-A Input (VB-Audio Virtual Cable)", DeviceKind::Playback),
    dev("cable_b_in", "CABLE-B Input (VB-Audio Virtual Cable)", DeviceKind::Playback),
    dev("bt_sink", "Fone Bluetooth", DeviceKind::Playback),
};
// The two Output names are the counterparts of the Input names in kPlayback, which the route tests
// need in order to cross from one list to the other.
const std::vector<DeviceInfo> kCapture = {
    dev("mic", "Microfone interno", DeviceKind::Capture, true),
    dev("cable_a_out", "CABLE-A Output (VB-Audio Virtual Cable)", DeviceKind::Capture),
    dev("cable_b_out", "CABLE-B Output (VB-Audio Virtual Cable)", DeviceKind::Capture),
    // Its id contains "cable" too, but ids only ever match exactly.
    dev("usb-cable-mic", "USB Mic", DeviceKind::Capture),
};

// Each row fills exactly one of expected_id and expected_error. The test picks its branch by
// expected_id alone, so a row with neither would compare the message with a null pointer.
struct ResolveCase {
    const char* name;
    const char* query;
    DeviceKind kind;
    const char* expected_id;     // null when an error is expected
    const char* expected_error;  // display text
};

class ResolveTest : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveTest, PicksOneDeviceOrExplains) {
    const auto& c = GetParam();
    // The kind picks the list as well as being passed on, so a row can't search capture devices
    // under the playback kind.
    const auto& list = c.kind == DeviceKind::Capture ? kCapture : kPlayback;
    const auto got = resolve_in(list, c.kind, c.query);
    if (c.expected_id != nullptr) {
        // This must be an ASSERT: it leaves the test before got->id is read from a result that
        // holds an error. The streamed text is evaluated only on failure, when error() does exist.
        ASSERT_TRUE(got.has_value()) << got.error().display_text();
        EXPECT_EQ(got->id, c.expected_id);
    } else {
        ASSERT_FALSE(got.has_value()) << got->id;
        EXPECT_EQ(got.error().display_text(), c.expected_error);
    }
}

// The last argument is gtest's name generator, so the names in the rows have to be unique and
// valid as parts of a test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveTest,
    ::testing::Values(
        ResolveCase{"PartOfAPlaybackName", "CABLE-A", DeviceKind::Playback, "cable_a_in", nullptr},
        ResolveCase{"PartOfACaptureNameIgnoringCase", "cable-b output", DeviceKind::Capture, "cable_b_out",
                    nullptr},
        ResolveCase{"AmbiguousPartListsTheCandidates", "cable", DeviceKind::Playback, nullptr,
                    "\"cable\" é ambíguo; candidatos: [\"CABLE-A Input (VB-Audio Virtual Cable)\", "
                    "\"CABLE-B Input (VB-Audio Virtual Cable)\"]"},
        // An exact id wins over names that contain it.
        ResolveCase{"ExactIdWinsOverNamesContainingIt", "usb-cable-mic", DeviceKind::Capture, "usb-cable-mic",
                    nullptr},
        // A whole name (ignoring case) wins over longer names containing it.
        ResolveCase{"WholeNameWinsOverLongerNames", "fone bluetooth", DeviceKind::Playback, "bt_sink",
                    nullptr},
        ResolveCase{"DefaultKeyword", "default", DeviceKind::Capture, "mic", nullptr},
        ResolveCase{"PadraoKeywordInCapitals", "PADRÃO", DeviceKind::Playback,
                    "alsa_output.pci.analog-stereo", nullptr},
        ResolveCase{"PadraoKeywordWithoutAccent", "Padrao", DeviceKind::Capture, "mic", nullptr},
        // Keywords are not trimmed: with a space it is a name, and no name contains it.
        ResolveCase{"KeywordWithASpaceIsAName", "padrão ", DeviceKind::Capture, nullptr,
                    "nenhum dispositivo de Capture corresponde a \"padrão \""},
        ResolveCase{"NoDeviceMatches", "headset", DeviceKind::Playback, nullptr,
                    "nenhum dispositivo de Playback corresponde a \"headset\""},
        ResolveCase{"PartOfANameInCapitals", "INTERNO", DeviceKind::Capture, "mic", nullptr}),
    vesk::test::name_field);

// The only device isn't marked as default. The keyword must then fail like an unmatched name,
// quoting the keyword, and not fall back to the first device in the list.
TEST(Resolve, DefaultKeywordWithoutDefaultDeviceIsNotFound) {
    const std::vector<DeviceInfo> list = {dev("a", "A", DeviceKind::Capture)};
    const auto got = resolve_in(list, DeviceKind::Capture, "default");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display_text(), "nenhum dispositivo de Capture corresponde a \"default\"");
}

TEST(Resolve, DeviceWithUnreadableFormatStillResolves) {
    // Rate and channels are left out of the initialiser and are expected to read 0. Matching goes
    // by name, so "broken" still finds the device and the zeros are passed through unchanged.
    const std::vector<DeviceInfo> list = {
        DeviceInfo{.id = "x", .name = "Broken Mic", .kind = DeviceKind::Capture}};
    const auto got = resolve_in(list, DeviceKind::Capture, "broken");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->sample_rate_hz, 0u);
    EXPECT_EQ(got->channels, 0u);
}

TEST(Resolve, AmbiguousListEscapesQuotesInNames) {
    // Both names contain "mic" when case is ignored, which forces the ambiguity message. The
    // quotes inside the first name must come out with backslashes, or the list of quoted names
    // could not be read back.
    const std::vector<DeviceInfo> list = {dev("1", "Mic \"A\"", DeviceKind::Capture),
                                          dev("2", "Mic B", DeviceKind::Capture)};
    const auto got = resolve_in(list, DeviceKind::Capture, "mic");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display_text(), R"("mic" é ambíguo; candidatos: ["Mic \"A\"", "Mic B"])");
}

struct CableCase {
    const char* name;
    const char* playback;
    const char* capture;
    bool same;
};

class SameCableTest : public ::testing::TestWithParam<CableCase> {};

// The kinds are right in each row and the ids carry no hint, so the result depends on the two
// names alone.
TEST_P(SameCableTest, PairsInputWithOutput) {
    const auto& c = GetParam();
    EXPECT_EQ(is_other_end_of_same_cable(dev("p", c.playback, DeviceKind::Playback),
                                         dev("c", c.capture, DeviceKind::Capture)),
              c.same);
}

// In the first row " Input" becomes " Output" and the whole result equals the capture name. With
// CABLE-B on the capture side the same replacement leaves "CABLE-A" against "CABLE-B", so the rest
// of the name counts too.
INSTANTIATE_TEST_SUITE_P(
    Cases, SameCableTest,
    ::testing::Values(
        CableCase{"VbAudioCablePair", "CABLE-A Input (VB-Audio Virtual Cable)",
                  "CABLE-A Output (VB-Audio Virtual Cable)", true},
        CableCase{"OtherCableMakerIgnoringCase", "CABLE-A Input (Virtual Cable)",
                  "cable-a output (virtual cable)", true},
        CableCase{"DifferentCables", "CABLE-A Input (VB-Audio Virtual Cable)",
                  "CABLE-B Output (VB-Audio Virtual Cable)", false},
        CableCase{"NoInputInTheName", "Speakers", "Speakers", false},     // no " input": never pairs
        CableCase{"InputNeedsASpaceBeforeIt", "Input", "Output", false},  // needs the space before "input"
        // Only the first " input" is replaced.
        CableCase{"OnlyTheFirstInputIsReplaced", "X Input Input", "X Output Input", true},
        CableCase{"LaterInputMustStay", "X Input Input", "X Output Output", false}),
    vesk::test::name_field);

TEST(SameCable, KindsMustBePlaybackThenCapture) {
    const auto p = dev("p", "CABLE-A Input", DeviceKind::Playback);
    const auto c = dev("c", "CABLE-A Output", DeviceKind::Capture);
    EXPECT_TRUE(is_other_end_of_same_cable(p, c));
    EXPECT_FALSE(is_other_end_of_same_cable(c, p));
    // The name still reads "CABLE-A Input" and would pair, so the false result can only come from
    // the kind.
    EXPECT_FALSE(is_other_end_of_same_cable(dev("p", "CABLE-A Input", DeviceKind::Capture), c));
}

// The first query finds cable_a_in, whose other end cable_a_out becomes the microphone. The second
// finds cable_b_out among the capture devices, and its other end cable_b_in becomes the speaker.
TEST(RouteTargets, FindsTheOtherEndOfBothCables) {
    const auto got = route_targets_in(kPlayback, kCapture, "CABLE-A Input", "CABLE-B Output");
    ASSERT_TRUE(got) << got.error().display_text();
    EXPECT_EQ(got->microphone, "cable_a_out");
    EXPECT_EQ(got->speaker, "cable_b_in");
}

TEST(RouteTargets, UnresolvedRemoteOnlyDropsTheSpeaker) {
    const auto got = route_targets_in(kPlayback, kCapture, "CABLE-A", "cable");  // remote is ambiguous
    ASSERT_TRUE(got);
    EXPECT_EQ(got->microphone, "cable_a_out");
    EXPECT_FALSE(got->speaker);
}

// Both queries resolve, but neither device has a cable partner. That counts as success with both
// targets empty, not as an error.
TEST(RouteTargets, OutputWithoutCablePairHasNoMicrophone) {
    const auto got = route_targets_in(kPlayback, kCapture, "Alto-falantes", "Microfone");
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->microphone);
    EXPECT_FALSE(got->speaker);
}

// Unlike an unresolved remote, an unresolved output fails the whole call, and the error keeps the
// kind and the query that failed.
TEST(RouteTargets, UnresolvedOutputIsTheError) {
    const auto got = route_targets_in(kPlayback, kCapture, "nada", "CABLE-B Output");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), AudioError::not_found(DeviceKind::Playback, "nada"));
}

}  // namespace
}  // namespace vesk::audio
