/*
 * Feeds caption pieces to a CaptionsState with explicit times and checks the text that each side
 * then shows. Pieces go in by append_source, append_translated or on_pipeline_event, and come out
 * through texts(), playing(), to_json() or update_script(). The state kept between calls is what
 * matters: each side has its own pair of texts and its own time of the last piece, so the order
 * and the times of the calls decide whether a piece extends an utterance or starts a new one.
 */
#include "app/captions/captions_state.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vesk::app {
namespace {

using namespace std::chrono_literals;
using pipeline::Direction;
using pipeline::PipelineEvent;
using Clock = std::chrono::steady_clock;

// Every time is handed in as an offset from this fixed point, so a pause of seconds is tested
// without sleeping.
const Clock::time_point t0 = Clock::time_point{} + 1000s;

// Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10. "é" is the
// bytes C3 A9: C3 counts, A9 does not, so the result is 1.
std::size_t chars(const std::string& s) {
    std::size_t n = 0;
    for (char c : s) {
        n += (static_cast<unsigned char>(c) & 0xC0U) != 0x80U ? 1 : 0;
    }
    return n;
}

TEST(CaptionsState, PiecesJoinIntoWords) {
    struct Case {
        std::vector<std::string> pieces;
        std::string expected;
    };
    // Pieces are joined as they come, with no space put between them. White space at the start is
    // dropped and a run of it becomes one space, even when the run spans two pieces: "\t\n" ending
    // one piece and two spaces opening the next give a single space. One trailing space is kept,
    // since the next piece may begin a new word.
    const std::vector<Case> cases = {
        {{"Olá", " mundo"}, "Olá mundo"},
        {{"Olá ", "mundo"}, "Olá mundo"},
        {{"Olá", "mundo"}, "Olámundo"},
        {{"  Olá\t\n", "  mundo  "}, "Olá mundo "},
        {{"Olá\u00A0", "mundo"}, "Olá mundo"},  // a no-break space is white space too
        {{"   "}, ""},                          // only white space: nothing, not even the trailing space
        {{"a", "\u3000"}, "a "},
    };
    for (const Case& c : cases) {
        CaptionsState state;
        for (const auto& piece : c.pieces) {
            state.append_translated(CaptionSide::Mine, piece, t0);
        }
        EXPECT_EQ(state.texts(CaptionSide::Mine).translated, c.expected) << c.pieces.front();
        EXPECT_EQ(state.texts(CaptionSide::Mine).source, "");
    }
}

TEST(CaptionsState, APauseOfTwoAndAHalfSecondsStartsANewUtteranceOnThatSideOnly) {
    struct Case {
        std::chrono::milliseconds gap;
        std::string source;
        std::string translated;
    };
    // The limit includes its end point: 2400 ms still joins "bom " and "dia", while exactly 2500
    // ms starts afresh. A new utterance clears both texts of the side, so "good" vanishes although
    // only a source piece arrived.
    for (const Case& c : {Case{2400ms, "bom dia", "good"}, Case{2500ms, "dia", ""}, Case{9s, "dia", ""}}) {
        CaptionsState state;
        state.append_translated(CaptionSide::Mine, "good", t0);
        state.append_source(CaptionSide::Mine, "bom ", t0);
        state.append_source(CaptionSide::Theirs, "hello", t0);
        state.append_source(CaptionSide::Mine, "dia", t0 + c.gap);
        EXPECT_EQ(state.texts(CaptionSide::Mine).source, c.source) << c.gap.count();
        EXPECT_EQ(state.texts(CaptionSide::Mine).translated, c.translated) << c.gap.count();
        EXPECT_EQ(state.texts(CaptionSide::Theirs).source, "hello");
    }
}

TEST(CaptionsState, TheGapCountsFromTheLastPieceOfEitherKind) {
    CaptionsState state;
    state.append_source(CaptionSide::Theirs, "uma", t0);
    state.append_translated(CaptionSide::Theirs, "one", t0 + 2s);
    // The two source pieces are 4 s apart, over the limit, but the translated piece at 2 s leaves
    // a gap of only 2 s, so the utterance goes on.
    state.append_source(CaptionSide::Theirs, " frase", t0 + 4s);
    EXPECT_EQ(state.texts(CaptionSide::Theirs).source, "uma frase");
    EXPECT_EQ(state.texts(CaptionSide::Theirs).translated, "one");
}

TEST(CaptionsState, LongTextsKeepTheirLast220Characters) {
    struct Case {
        std::string name;
        std::string text;
        std::string expected;
    };
    const std::string words221 = "abcde " + std::string(215, 'x');  // 221 characters, first space at 5
    const std::string no_spaces(300, 'y');
    std::string accented;
    for (int i = 0; i < 150; ++i) {
        accented += "é";
    }
    const std::string two_words = std::string(100, 'a') + " " + std::string(130, 'b');  // 231 characters
    // When the 220-character tail begins inside a word, the rest of that word goes too and "… "
    // marks the cut. For two_words the tail starts at index 11, among the a's, and is cut up to
    // the space, leaving the 130 b's. Without a space there is nowhere to cut, so the plain tail
    // stays unmarked. The accented text has 300 bytes but 150 characters, so it is untouched.
    const std::vector<Case> cases = {
        {"first word cut", words221, "… " + std::string(215, 'x')},
        {"no spaces", no_spaces, std::string(220, 'y')},
        {"exactly 220", std::string(220, 'z'), std::string(220, 'z')},
        {"characters, not bytes", accented, accented},
        {"cut inside the first word", two_words, "… " + std::string(130, 'b')},
    };
    for (const Case& c : cases) {
        CaptionsState state;
        state.append_source(CaptionSide::Mine, c.text, t0);
        EXPECT_EQ(state.texts(CaptionSide::Mine).source, c.expected) << c.name;
    }
    CaptionsState state;
    state.append_source(CaptionSide::Mine, words221, t0);
    EXPECT_EQ(chars(state.texts(CaptionSide::Mine).source), 217U);
}

TEST(CaptionsState, AnUtteranceGrowingPastTheLimitKeepsItsEnd) {
    CaptionsState state;
    for (int i = 0; i < 80; ++i) {
        const std::string word = "p" + std::to_string(i) + " ";
        state.append_translated(CaptionSide::Theirs, word, t0 + i * 100ms);
        // A 220-character tail loses at least one space and gains the two characters of "… ",
        // hence at most 221.
        EXPECT_LE(chars(state.texts(CaptionSide::Theirs).translated), 221U);
    }
    const std::string& text = state.texts(CaptionSide::Theirs).translated;
    EXPECT_TRUE(text.starts_with("… ")) << text;
    EXPECT_TRUE(text.ends_with("p78 p79 ")) << text;
}

TEST(CaptionsState, PipelineEventsFeedTheirSide) {
    CaptionsState state;
    EXPECT_TRUE(state.on_pipeline_event({Direction::Outbound, PipelineEvent::SourceText("oi")}, t0));
    EXPECT_TRUE(state.on_pipeline_event({Direction::Inbound, PipelineEvent::TranslatedText("tudo bem")}, t0));
    EXPECT_TRUE(state.on_pipeline_event({Direction::Inbound, PipelineEvent::VoicePlaying(true)}, t0));
    // The return value tells whether the event touched the captions; the start of speech does not.
    EXPECT_FALSE(state.on_pipeline_event({Direction::Outbound, PipelineEvent::SpeechStarted{}}, t0));
    EXPECT_EQ(state.texts(CaptionSide::Mine).source, "oi");
    EXPECT_EQ(state.texts(CaptionSide::Theirs).translated, "tudo bem");
    EXPECT_TRUE(state.playing(CaptionSide::Theirs));
    EXPECT_FALSE(state.playing(CaptionSide::Mine));

    const auto j = nlohmann::json::parse(state.to_json());
    EXPECT_EQ(j, nlohmann::json::parse(R"({"mine":{"source":"oi","translated":""},
        "theirs":{"source":"","translated":"tudo bem"},"playing":{"mine":false,"theirs":true}})"));
}

TEST(CaptionsState, UpdateScriptCarriesTextsAsJsonStringLiterals) {
    CaptionsState state;
    state.append_source(CaptionSide::Mine, "ele disse \"</script>\" \\ e saiu", t0);
    // The byte FF cannot occur in UTF-8, so it has to become U+FFFD (EF BF BD) for the JSON to
    // stay parseable.
    state.append_source(CaptionSide::Theirs, std::string("bad \xff byte"), t0);
    const std::string script = state.update_script();
    ASSERT_TRUE(script.starts_with("window.captionsUpdate(")) << script;
    ASSERT_TRUE(script.ends_with(");")) << script;
    // Strips the 22 characters of "window.captionsUpdate(" and the 2 of ");", leaving the JSON
    // argument. The two assertions above must come first, because substr throws on a shorter
    // string.
    const auto j = nlohmann::json::parse(script.substr(22, script.size() - 24));
    EXPECT_EQ(j["mine"]["source"], "ele disse \"</script>\" \\ e saiu");
    EXPECT_EQ(j["theirs"]["source"], "bad \xEF\xBF\xBD byte");
}

}  // namespace
}  // namespace vesk::app
