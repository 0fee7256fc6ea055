/*
 * Checks the text form of the routing records, the matching of configured program names and the
 * keys built for streams, each as plain input and output without an audio server. Records go
 * through format_route_state and come back through parse_route_state, which skips lines it cannot
 * use instead of failing. Configured names pass through route_names first, and names_binary then
 * compares the cleaned list with a program's binary name.
 */
#include "audio/route/route_state_file.h"

#include <gtest/gtest.h>
#include <string>

#include "audio/route/route_names.h"
#include "support/case_name.h"

namespace vesk::audio {
namespace {

TEST(RouteStateFile, WritesOneSortedLinePerRecordWithDashForNoPrevious) {
    // Given out of order on purpose: the output sorts Discord before zoom, and for the same
    // program cap before play. The numbers 7 and 9 do not appear in the text.
    const std::vector<RouteRecord> records = {
        {"zoom", 7, RouteFlow::Render, "alsa_output.analog", "vesk_cable_b"},
        {"Discord", 9, RouteFlow::Capture, std::nullopt, "vesk_cable_a_out"},
        {"Discord", 9, RouteFlow::Render, "speakers", "vesk_cable_b"},
    };
    EXPECT_EQ(format_route_state(records),
              "Discord\tcap\t-\tvesk_cable_a_out\n"
              "Discord\tplay\tspeakers\tvesk_cable_b\n"
              "zoom\tplay\talsa_output.analog\tvesk_cable_b\n");
    EXPECT_EQ(format_route_state({}), "");
}

TEST(RouteStateFile, ReadsBackWhatItWrites) {
    // Already in sorted order and with 0 as the number, because the text carries neither the
    // original order nor the number. Other values could not be expected to come back equal.
    const std::vector<RouteRecord> records = {
        {"Discord", 0, RouteFlow::Capture, std::nullopt, "vesk_cable_a_out"},
        {"Discord", 0, RouteFlow::Render, "speakers", "vesk_cable_b"},
    };
    EXPECT_EQ(parse_route_state(format_route_state(records)), records);
}

struct ParseCase {
    const char* name;
    const char* text;
    std::size_t records;
};

class RouteStateParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(RouteStateParseTest, KeepsOnlyWellFormedPlayAndCapLines) {
    EXPECT_EQ(parse_route_state(GetParam().text).size(), GetParam().records) << GetParam().text;
}

// A line needs at least four fields separated by tabs and a flow spelled exactly play or cap. A
// missing final line end is accepted, and a line that does not fit adds no record.
INSTANTIATE_TEST_SUITE_P(
    Cases, RouteStateParseTest,
    ::testing::Values(ParseCase{"PlayLine", "app\tplay\t-\tcable\n", 1},
                      ParseCase{"CapLineWithoutLineEnd", "app\tcap\tmic\tcable", 1},
                      // Only "play" and "cap" are flows.
                      ParseCase{"UnknownFlow", "app\tmic\tmic\tcable\n", 0},
                      ParseCase{"FlowInCapitals", "app\tPLAY\tx\tcable\n", 0},
                      ParseCase{"ThreeFields", "app\tplay\tx\n", 0},
                      ParseCase{"ExtraFieldsAreDropped", "app\tplay\tx\tcable\textra\tmore\n", 1},
                      ParseCase{"BlankLines", "\n\n", 0},
                      ParseCase{"CarriageReturnLineEnds", "app\tplay\tx\tcable\r\nother\tcap\t-\tc2\r\n", 2},
                      ParseCase{"Empty", "", 0}),
    vesk::test::name_field);

TEST(RouteStateFile, FieldsAfterTheFourthAndCarriageReturnsAreDropped) {
    const auto records = parse_route_state("app\tplay\t-\tcable\textra\nb\tcap\tmic\tc2\r\n");
    // An assert, since the lines below index into the result and must not run on a shorter one.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].routed, "cable");
    // The dash stands for no previous device and must come back as an empty optional, not as a
    // device called "-".
    EXPECT_FALSE(records[0].previous.has_value());
    EXPECT_EQ(records[1].flow, RouteFlow::Capture);
    // The second line ends in a carriage return, which must not stay attached to the last field.
    EXPECT_EQ(records[1].previous, "mic");
    EXPECT_EQ(records[1].routed, "c2");
}

struct NameCase {
    const char* name;
    std::vector<std::string> configured;
    const char* binary;
    bool matches;
};

class RouteNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(RouteNameTest, MatchesTrimmedNamesIgnoringAsciiCase) {
    const auto& c = GetParam();
    // The configured names are trimmed by route_names, while the binary name is compared with its
    // blanks, so " zoom" does not match "zoom".
    EXPECT_EQ(names_binary(route_names(c.configured), c.binary), c.matches) << c.binary;
}

// Names must match as a whole, apart from ASCII case. In the last case the ASCII letters fold
// while the é, the same on both sides, is compared as it is.
INSTANTIATE_TEST_SUITE_P(
    Cases, RouteNameTest,
    ::testing::Values(NameCase{"IgnoresAsciiCase", {"ms-teams.exe"}, "MS-Teams.exe", true},
                      NameCase{"TrimsTheConfiguredName", {"  zoom \t"}, "zoom", true},
                      NameCase{"AnyOfSeveralNames", {"discord", "ZOOM"}, "zoom", true},
                      NameCase{"NoPrefixMatch", {"zoom"}, "zoom2", false},
                      NameCase{"BinaryIsNotTrimmed", {"zoom"}, " zoom", false},
                      NameCase{"EmptyNameMatchesNothing", {""}, "", false},
                      NameCase{"BlankNameMatchesNothing", {"  "}, "", false},
                      // Only ASCII letters fold.
                      NameCase{"NonAsciiLettersDoNotFold", {"chamadÉ"}, "chamadé", false},
                      NameCase{"AsciiLettersFoldBesideOthers", {"chamadé"}, "CHAMADé", true}),
    vesk::test::name_field);

TEST(RouteNames, EmptyConfiguredNamesAreLeftOut) {
    const std::vector<std::string> configured = {" zoom ", "", "   ", "Discord"};
    // Order and spelling are kept. Blanks around a name go, case does not, so folding is left to
    // the comparison.
    EXPECT_EQ(route_names(configured), (std::vector<std::string>{"zoom", "Discord"}));
}

struct KeyCase {
    const char* name;
    RouteFlow flow;
    StreamIdentity identity;
    const char* key;
};

class RestoreKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(RestoreKeyTest, FormsTheServersKey) {
    EXPECT_EQ(restore_key(GetParam().flow, GetParam().identity), GetParam().key);
}

// Each case leaves blank the fields ahead of the one it expects, which shows the order of
// preference: cached key, media role, application id, application name, media name. The cached key
// is used as it stands. The others get a prefix that depends on the flow: sink-input for Render,
// source-output for Capture.
INSTANTIATE_TEST_SUITE_P(
    Cases, RestoreKeyTest,
    ::testing::Values(
        KeyCase{"CachedKeyFirst", RouteFlow::Render, {"cached", "phone", "id", "name", "media"}, "cached"},
        KeyCase{"MediaRole",
                RouteFlow::Render,
                {"", "phone", "id", "name", "media"},
                "sink-input-by-media-role:phone"},
        KeyCase{"ApplicationId",
                RouteFlow::Capture,
                {"", "", "org.zoom", "Zoom", "media"},
                "source-output-by-application-id:org.zoom"},
        KeyCase{"ApplicationName",
                RouteFlow::Render,
                {"", "", "", "Zoom", "media"},
                "sink-input-by-application-name:Zoom"},
        KeyCase{"MediaName", RouteFlow::Capture, {"", "", "", "", "rec"}, "source-output-by-media-name:rec"},
        KeyCase{"NothingToKeyOn", RouteFlow::Render, {"", "", "", "", ""}, ""}),
    vesk::test::name_field);

}  // namespace
}  // namespace vesk::audio
