/*
 * Checks the ready-made replies from text to sound: phrases are normalised into lookup keys and
 * file names, clip files are decoded and trimmed into a bank, and a state machine decides when a
 * clip replaces the engine's voice. That machine is fed utterance start, utterance end and
 * transcript text in time order; decide then hands out a clip or null, and suppress tells whether
 * an engine chunk is to be dropped. Times are passed in as arguments, so the timing tests never
 * sleep and their limits are exact to the millisecond. The last test runs the same steps through a
 * direction's shared playback, metrics and event queue.
 */
#include "pipeline/phrases/quick_phrases.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include "engines/pcm.h"
#include "pipeline/phrases/phrase_text.h"
#include "pipeline/pipeline_shared.h"
#include "pipeline/recording_playback.h"
#include "support/case_name.h"
#include "support/temp_dir.h"

namespace vesk::pipeline {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// ---- Phrase texts

struct NormaliseCase {
    const char* name;
    std::string_view input;
    std::string_view expected;
};

class NormalisePhraseTest : public testing::TestWithParam<NormaliseCase> {};

TEST_P(NormalisePhraseTest, KeepsLettersAndNumbersLowerCased) {
    EXPECT_EQ(normalize_phrase(GetParam().input), GetParam().expected);
}

// Anything that is not a letter, number or vowel sign acts as a separator, and runs of separators
// leave one space inside and none at the ends: "PERDÓN—¿PUEDES?" has two in a row yet gives
// "perdón puedes". Lowering goes character by character, so a word-final Σ becomes σ, not ς. The
// invalid-byte literal is split in two because "\xFFb" would be read as one longer hex escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, NormalisePhraseTest,
    testing::Values(NormaliseCase{"PunctuationIsDropped", "Okay, agreed.", "okay agreed"},
                    NormaliseCase{"InvertedQuestionMark", "¿Me escuchan?", "me escuchan"},
                    NormaliseCase{"OuterSpaceIsTrimmed", "  Yes  ", "yes"},
                    NormaliseCase{"CapitalIsLowered", "Yes", "yes"},
                    NormaliseCase{"RepeatedWordIsKept", "Yes, yes.", "yes yes"},
                    NormaliseCase{"AccentedCapitalsAreLowered", "VOCÊS ESTÃO ME OUVINDO?",
                                  "vocês estão me ouvindo"},
                    NormaliseCase{"DashSeparatesWords", "PERDÓN—¿PUEDES?", "perdón puedes"},
                    NormaliseCase{"OrdinalIndicatorIsALetter", "Sala 42, 2º andar", "sala 42 2º andar"},
                    NormaliseCase{"OtherNumbersStay", "½ x²", "½ x²"},
                    NormaliseCase{"DottedCapitalIKeepsItsFirstCharacter", "İSTANBUL", "istanbul"},
                    NormaliseCase{"NoFinalSigmaRule", "ΟΔΟΣ", "οδοσ"},
                    NormaliseCase{"VowelSignsStayInTheWord", "किताब!", "किताब"},
                    NormaliseCase{"LettersAboveTheBasicPlane", "𐐀𐐁 𠀀.", "𐐨𐐩 𠀀"},
                    NormaliseCase{"ApostropheSeparates", "don't", "don t"},
                    NormaliseCase{"InvalidByteSeparates",
                                  "a\xFF"
                                  "b",
                                  "a b"},
                    NormaliseCase{"OnlyPunctuation", "...", ""}, NormaliseCase{"Empty", "", ""}),
    vesk::test::name_field);

// Accents survive into the file name, so clip files on disk need UTF-8 names such as "não.pcm".
TEST(PhraseText, FileNamesJoinTheNormalisedWordsWithHyphens) {
    EXPECT_EQ(phrase_file_name("Desculpa, pode repetir?"), "desculpa-pode-repetir.pcm");
    EXPECT_EQ(phrase_file_name("Okay, agreed."), "okay-agreed.pcm");
    EXPECT_EQ(phrase_file_name("Não."), "não.pcm");
}

// Case and region are ignored, so "PT" and "pt-BR" give the same list. An unknown language, a
// single letter and an empty code all give an empty list, not an error. The sizes are fixed here,
// so adding or removing a phrase means changing these counts too.
TEST(PhraseText, ListsAreChosenByTheFirstTwoLettersOfTheCode) {
    EXPECT_EQ(quick_phrase_list("pt-BR").size(), 18u);
    EXPECT_EQ(quick_phrase_list("PT").size(), 18u);
    EXPECT_EQ(quick_phrase_list("es-MX").size(), 16u);
    EXPECT_EQ(quick_phrase_list("en").size(), 29u);
    EXPECT_EQ(quick_phrase_list("fr-FR").size(), 0u);
    EXPECT_EQ(quick_phrase_list("p").size(), 0u);
    EXPECT_EQ(quick_phrase_list("").size(), 0u);
    EXPECT_EQ(quick_phrase_list("pt-BR").front(), "Sim.");
    EXPECT_EQ(quick_phrase_list("en").back(), "Let me share my screen.");
}

// Two phrases that normalise to the same words would share one clip file and one key; insert
// reports false for the second, and the failing phrase is printed.
TEST(PhraseText, EveryListedPhraseHasItsOwnFile) {
    for (const auto* language : {"pt", "es", "en"}) {
        std::set<std::string> names;
        for (auto phrase : quick_phrase_list(language)) {
            EXPECT_TRUE(names.insert(phrase_file_name(phrase)).second) << phrase;
        }
    }
}

// ---- Bank loading

// 16-bit little-endian samples at 24 kHz: `silence_s` of zeros, `tone_s` of a 440 Hz tone, `silence_s` again.
std::string pcm24k(double silence_s, double tone_s, double level = 0.5, double after_s = -1.0) {
    std::vector<float> samples(static_cast<std::size_t>(silence_s * 24'000), 0.0f);
    const auto tone = static_cast<std::size_t>(tone_s * 24'000);
    for (std::size_t i = 0; i < tone; ++i) {
        samples.push_back(static_cast<float>(
            level * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 24'000.0)));
    }
    // A negative after_s, the default, repeats silence_s; 0.0 is a real value that leaves the tone
    // running up to the last sample. resize only appends here, so the tone is untouched.
    samples.resize(samples.size() + static_cast<std::size_t>((after_s < 0 ? silence_s : after_s) * 24'000),
                   0.0f);
    // Bytes are kept in a string so that the same clip can be written to a file or passed straight
    // to decode.
    const auto bytes = engines::float_to_pcm16(samples);
    return std::string(bytes.begin(), bytes.end());
}

std::optional<std::vector<float>> decode(const std::string& bytes) {
    // The span only borrows the string's bytes; the decoded samples come back in a vector of their
    // own.
    return PhraseBank::decode_clip(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Expected length is 9600 samples of tone plus 960 on each side, 11520 in all, from an input
// holding 0.3 s of silence at both ends. A sample counts as sound above 0.01, so index 960 is the
// first loud one and size - 961 the last.
TEST(PhraseBank, ClipsAreTrimmedTo20MsAroundTheSound) {
    const auto clip = decode(pcm24k(0.3, 0.2));
    ASSERT_TRUE(clip.has_value());
    // 0.2 s of tone at 48 kHz plus 20 ms before and after (the filter smears a few samples more).
    EXPECT_NEAR(static_cast<double>(clip->size()), 0.2 * 48'000 + 2 * 960, 60.0);
    for (std::size_t i = 0; i < 960; ++i) {
        ASSERT_LE(std::fabs((*clip)[i]), 0.01f) << i;
    }
    EXPECT_GT(std::fabs((*clip)[960]), 0.01f);
    EXPECT_GT(std::fabs((*clip)[clip->size() - 961]), 0.01f);
    for (std::size_t i = clip->size() - 960; i < clip->size(); ++i) {
        ASSERT_LE(std::fabs((*clip)[i]), 0.01f) << i;
    }
}

TEST(PhraseBank, SoundRunningToTheEndKeepsTheFilterTail) {
    const std::string bytes = pcm24k(0.0, 0.5, 0.5, 0.0);
    const auto clip = decode(bytes);
    // The byte count doubles as the sample count: 12000 input samples are 24000 bytes, and going
    // from 24 to 48 kHz also gives 24000 samples. With the tail the clip has 24512.
    ASSERT_TRUE(clip.has_value());
    // Every resampled sample plus the 512 that the 256 zeros push out; the last loud one is in the tail.
    EXPECT_EQ(clip->size(), bytes.size() + 512);
}

TEST(PhraseBank, SilentOrEmptyClipsAreNothing) {
    // With no tone this is one second of zeros, 0.5 s from each side of the silence.
    EXPECT_FALSE(decode(pcm24k(0.5, 0.0)).has_value());
    EXPECT_FALSE(decode(pcm24k(0.1, 0.3, 0.005)).has_value());  // never above 0.01
    EXPECT_FALSE(decode("").has_value());
}

// One bad clip must not stop the others from loading: six entries are in the directory and two end
// up in the bank. Lookups use the normalised words with spaces, while the files use hyphens. A
// language without a list and a missing directory both give an empty bank.
TEST(PhraseBank, LoadsTheReadableSoundingClipsOfTheLanguage) {
    vesk::test::TempDir dir;
    vesk::test::write_text(dir / "yes.pcm", pcm24k(0.1, 0.3));
    vesk::test::write_text(dir / "sorry-could-you-repeat-that.pcm", pcm24k(0.1, 0.6));
    vesk::test::write_text(dir / "no.pcm", pcm24k(0.5, 0.0));       // silent
    vesk::test::write_text(dir / "okay.pcm", "");                   // empty
    std::filesystem::create_directory(dir / "thanks.pcm");          // unreadable
    vesk::test::write_text(dir / "bonjour.pcm", pcm24k(0.1, 0.3));  // not a phrase of the list

    const PhraseBank english = PhraseBank::load(dir.path(), "en-US");
    EXPECT_EQ(english.size(), 2u);
    EXPECT_NE(english.find("yes"), nullptr);
    EXPECT_NE(english.find("sorry could you repeat that"), nullptr);
    EXPECT_EQ(english.find("no"), nullptr);
    EXPECT_EQ(english.find("okay"), nullptr);
    EXPECT_EQ(english.find("thanks"), nullptr);
    EXPECT_TRUE(PhraseBank::load(dir.path(), "fr-FR").empty());
    EXPECT_TRUE(PhraseBank::load(dir / "missing", "en").empty());
}

// ---- Playback decisions on a controlled clock

std::shared_ptr<const PhraseBank> english_bank() {
    // Keys are inserted already normalised, as lookups compare against normalised text. The two
    // clips differ in length and level, so written samples show which one was played.
    auto bank = std::make_shared<PhraseBank>();
    bank->insert("yes", std::vector<float>(4800, 0.3f));
    bank->insert("sorry could you repeat that", std::vector<float>(9600, 0.2f));
    return bank;
}

// An hour past the clock's zero, so at(0ms) is never equal to a default-constructed TimePoint.
const TimePoint t0 = TimePoint{} + std::chrono::hours(1);

TimePoint at(milliseconds ms) {
    return t0 + ms;
}

// One chunk is 20 ms at 48 kHz; the two differ only in level, which decides whether suppress sees
// voice.
const std::vector<float> kVoiced(960, 0.1f);
const std::vector<float> kQuiet(960, 0.0f);

// "Yes." said for half a second from `start`: its transcript comes 300 ms after the end and the clip is
// chosen 300 ms after that.
PhraseClip reply_yes(QuickPhrases& phrases, milliseconds start) {
    // Calls follow the order a real utterance gives them. From start 0 the end is at 500, the text
    // at 800 and the clip at 1100 ms, so tests that go on to call suppress count from start +
    // 1100.
    phrases.utterance_start(at(start));
    phrases.utterance_end(at(start + 500ms));
    phrases.offer_text("Yes.", at(start + 800ms));
    return phrases.decide(at(start + 1100ms));
}

struct Piece {
    // Counted from the end of the utterance, like check_after_end below, not from its start.
    milliseconds after_end;
    std::string text;
};

struct DecideCase {
    std::string name;
    milliseconds utterance;
    std::vector<Piece> pieces;
    milliseconds check_after_end;
    bool plays;
};

class QuickPhraseDecideTest : public testing::TestWithParam<DecideCase> {};

TEST_P(QuickPhraseDecideTest, PlaysOnlyForASettledShortMatchingReply) {
    const auto& c = GetParam();
    QuickPhrases phrases(english_bank());
    phrases.utterance_start(at(0ms));
    phrases.utterance_end(at(c.utterance));
    for (const auto& piece : c.pieces) {
        phrases.offer_text(piece.text, at(c.utterance + piece.after_end));
    }
    // A clip is handed out once per reply: asking again 10 ms later must give null, or the
    // listener would hear it twice.
    const auto clip = phrases.decide(at(c.utterance + c.check_after_end));
    EXPECT_EQ(clip != nullptr, c.plays);
    if (c.plays) {
        EXPECT_EQ(phrases.decide(at(c.utterance + c.check_after_end + 10ms)), nullptr) << "plays once";
    }
}

// Settling counts from the latest piece: with the second at 500 ms, a check at 700 is 200 ms later
// and too early, while 750 is 250 ms later and plays. Pieces are joined before matching, so
// "Sorry, could you" and " repeat that?" find one key. Matching is exact: "Yes, yes." becomes "yes
// yes", which is not in the bank. Utterances may last up to 2200 ms, and a clip may start up to
// 2600 ms after the end.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuickPhraseDecideTest,
    testing::Values(
        DecideCase{"Short", 800ms, {{300ms, "Yes."}}, 600ms, true},
        DecideCase{"TooLong", 2500ms, {{300ms, "Yes."}}, 600ms, false},
        DecideCase{"LongestAllowed", 2200ms, {{300ms, "Yes."}}, 600ms, true},
        DecideCase{"WithoutFullStop", 800ms, {{300ms, "Yes"}}, 600ms, true},
        DecideCase{"Repeated", 800ms, {{300ms, "Yes, yes."}}, 600ms, false},
        DecideCase{"NotInTheBank", 800ms, {{300ms, "Perhaps."}}, 600ms, false},
        DecideCase{"TwoPiecesNotSettled",
                   900ms,
                   {{300ms, "Sorry, could you"}, {500ms, " repeat that?"}},
                   700ms,
                   false},
        DecideCase{
            "TwoPiecesSettled", 900ms, {{300ms, "Sorry, could you"}, {500ms, " repeat that?"}}, 750ms, true},
        DecideCase{"LatestAfterEnd", 800ms, {{300ms, "Yes."}}, 2600ms, true},
        DecideCase{"TooLateAfterEnd", 800ms, {{300ms, "Yes."}}, 2700ms, false},
        DecideCase{"NoTranscript", 800ms, {}, 600ms, false}),
    vesk::test::name_field);

TEST(QuickPhrases, NothingPlaysWhileTheSpeechGoesOn) {
    QuickPhrases phrases(english_bank());
    phrases.utterance_start(at(0ms));
    phrases.offer_text("Yes.", at(500ms));
    EXPECT_EQ(phrases.decide(at(1000ms)), nullptr);
    // Text can arrive before the end. It is 600 ms old here and already settled, so the clip is
    // available at the very moment the utterance ends.
    phrases.utterance_end(at(1100ms));
    EXPECT_NE(phrases.decide(at(1100ms)), nullptr);
}

TEST(QuickPhrases, EndWithoutStartIsIgnored) {
    QuickPhrases phrases(english_bank());
    phrases.utterance_end(at(500ms));
    phrases.offer_text("Yes.", at(600ms));
    // The text has been settled for 400 ms, so the missing start is what keeps the clip back.
    EXPECT_EQ(phrases.decide(at(1000ms)), nullptr);
}

TEST(QuickPhrases, EngineVoiceFirstMeansNoClip) {
    QuickPhrases phrases(english_bank());
    phrases.utterance_start(at(0ms));
    phrases.utterance_end(at(600ms));
    // False means the chunk is to be played. The call also records that this reply already has a
    // voice, so the later matching text gives no clip and the listener does not hear the answer
    // twice.
    EXPECT_FALSE(phrases.suppress(kVoiced, at(800ms)));
    phrases.offer_text("Yes.", at(900ms));
    EXPECT_EQ(phrases.decide(at(1300ms)), nullptr);
}

TEST(QuickPhrases, EngineVoiceIsSwallowedWhileItKeepsComingAfterTheClip) {
    QuickPhrases phrases(english_bank());
    ASSERT_NE(reply_yes(phrases, 0ms), nullptr);
    // Text arriving after the clip is not gathered.
    phrases.offer_text(" Yes.", at(1150ms));
    EXPECT_TRUE(phrases.suppress(kVoiced, at(1500ms)));
    EXPECT_TRUE(phrases.suppress(kQuiet, at(1900ms)));
    EXPECT_TRUE(phrases.suppress(kVoiced, at(2200ms)));  // 0.7 s after the last voiced one
    // 0.8 s of nothing voiced: the reply is over, so engine voice now plays again.
    EXPECT_FALSE(phrases.suppress(kVoiced, at(3000ms)));
    // Only 100 ms after the previous chunk, yet still played: once swallowing has ended, new voice
    // does not start it again.
    EXPECT_FALSE(phrases.suppress(kVoiced, at(3100ms)));
}

TEST(QuickPhrases, SwallowingEndsFiveSecondsAfterTheClip) {
    QuickPhrases phrases(english_bank());
    ASSERT_NE(reply_yes(phrases, 0ms), nullptr);
    // Ten chunks, 500 ms apart, from 1200 to 5700, so the silence limit is never reached. The clip
    // began at 1100, and 6100 is exactly five seconds later although the last chunk was only 400
    // ms before.
    for (milliseconds t = 1200ms; t < 6100ms; t += 500ms) {
        EXPECT_TRUE(phrases.suppress(kVoiced, at(t))) << t.count();
    }
    EXPECT_FALSE(phrases.suppress(kVoiced, at(6100ms)));
}

TEST(QuickPhrases, SecondReplyWithinTheCoolDownGetsTheEngineVoice) {
    QuickPhrases phrases(english_bank());
    ASSERT_NE(reply_yes(phrases, 0ms), nullptr);
    EXPECT_TRUE(phrases.suppress(kVoiced, at(1500ms)));
    EXPECT_TRUE(phrases.suppress(kVoiced, at(1600ms)));

    EXPECT_EQ(reply_yes(phrases, 2000ms), nullptr);  // still cooling down: its text is not gathered
    // The second reply's voice comes well after the first was swallowed: it plays.
    EXPECT_FALSE(phrases.suppress(kVoiced, at(3300ms)));
    // No clip even with the text long settled, since the engine's voice for this reply has already
    // been let through.
    EXPECT_EQ(phrases.decide(at(3400ms)), nullptr);

    // A later short reply, once everything has calmed down, gets its clip again.
    EXPECT_NE(reply_yes(phrases, 10'000ms), nullptr);
}

TEST(QuickPhrases, CoolDownCountsFromTheLastSwallowedChunk) {
    QuickPhrases phrases(english_bank());
    ASSERT_NE(reply_yes(phrases, 0ms), nullptr);
    // Seven chunks, the last at 3000 ms; each one swallowed moves the start of the cool-down
    // forward.
    for (milliseconds t = 1200ms; t <= 3000ms; t += 300ms) {
        ASSERT_TRUE(phrases.suppress(kVoiced, at(t)));
    }
    // Its text comes 6.1 s after the clip but only 4.2 s after the last swallowed chunk.
    EXPECT_EQ(reply_yes(phrases, 6400ms), nullptr);
    // This is 5.02 s after the last swallowed chunk. The text at 7200 fell inside the cool-down
    // and was not kept, so there is nothing left to match; only a new utterance can bring a clip.
    EXPECT_EQ(phrases.decide(at(8020ms)), nullptr);  // the cool-down is over
    EXPECT_NE(reply_yes(phrases, 8300ms), nullptr);
}

// The bank pointer is valid but holds no phrases. As no clip was played, there is nothing to
// swallow for and the engine's voice goes through.
TEST(QuickPhrases, EmptyBankNeverPlaysNorSwallows) {
    QuickPhrases phrases(std::make_shared<PhraseBank>());
    EXPECT_EQ(reply_yes(phrases, 0ms), nullptr);
    EXPECT_FALSE(phrases.suppress(kVoiced, at(1200ms)));
}

// ---- Playing through a direction's shared state

TEST(QuickPhrases, PlayingTheClipMeasuresItAndSaysSo) {
    auto [events_tx, events_rx] = make_event_queue<PipelineEvent>();
    auto playback = std::make_unique<pipeline::test::RecordingPlayback>();
    playback->queued = 100ms;
    // Ownership of the playback moves into shared below; this borrowed pointer is good only while
    // shared lives.
    auto* recorder = playback.get();
    PipelineShared shared(Direction::Outbound, "en", std::move(events_tx), std::move(playback),
                          PipelineTiming{});
    shared.translating.store(true);
    shared.metrics.lock()->utterance_start(at(0ms), at(40ms));

    QuickPhrases phrases(english_bank());
    phrases.utterance_start(at(0ms));
    phrases.utterance_end(at(500ms));
    phrases.offer_text("Yes.", at(800ms));
    // The text is 200 ms old here and 300 ms old at the next check, either side of the settling
    // time.
    phrases.check_and_play(shared, at(1000ms));  // not settled yet
    EXPECT_TRUE(recorder->written().empty());
    phrases.check_and_play(shared, at(1100ms));

    EXPECT_EQ(recorder->written(), std::vector<float>(4800, 0.3f));
    // A clip counts as translated voice, so the shared time of the last voiced output moves to the
    // moment it was played.
    EXPECT_EQ(shared.last_voiced_translated(), at(1100ms));
    // try_receive does not wait, so both events must be queued by the time check_and_play returns,
    // the latency before the notice.
    auto first = events_rx.try_receive();
    ASSERT_TRUE(first.has_value());
    auto* latency = first->get_if<PipelineEvent::FirstAudioLatency>();
    ASSERT_NE(latency, nullptr) << describe(*first);
    // 1240 ms in all: 1100 from the utterance start to the clip, 100 already queued in the
    // playback ahead of it, and 40 matching the gap between the two times given to the metrics.
    EXPECT_EQ(latency->latency, std::chrono::microseconds(1100ms + 100ms + 40ms));
    auto second = events_rx.try_receive();
    ASSERT_TRUE(second.has_value());
    auto* notice = second->get_if<PipelineEvent::Notice>();
    ASSERT_NE(notice, nullptr) << describe(*second);
    EXPECT_EQ(notice->text, "frase curta: tocou a resposta pronta");
}

}  // namespace
}  // namespace vesk::pipeline
