/*
 * Checks the settings record along its whole path: TOML text to Config, Config to TOML text or
 * JSON, and back again. The parse tests pin defaults, accepted types and exact error texts; the
 * load and save tests run the same reader and writer on files in a temporary folder. A separate
 * group covers the functions that turn free text settings into modes, and the last group the
 * limits applied when a number is used. kKeyOrder is shared by the file and JSON tests, so both
 * outputs must list the same keys in the same order.
 */
#include "app/config.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "support/case_name.h"
#include "support/temp_dir.h"

namespace vesk::app {
namespace {

using namespace std::chrono_literals;
using test::read_text;
using test::TempDir;
using test::write_text;

// The full list of 27 keys in the order they are written. A key added to Config's output, or moved
// in it, must be changed here too, or both the layout and the JSON test fail.
const std::vector<std::string> kKeyOrder = {"target_language",
                                            "mic",
                                            "output",
                                            "hotkey",
                                            "mute_hotkey",
                                            "cues",
                                            "captions",
                                            "interrupt",
                                            "quick_phrases",
                                            "start_translating",
                                            "engine",
                                            "mic_max_gain_db",
                                            "translate_incoming",
                                            "my_language",
                                            "remote",
                                            "headphones",
                                            "route_apps",
                                            "echo_guard",
                                            "engines",
                                            "engine_strategy",
                                            "engines_inbound",
                                            "while_switching",
                                            "economy",
                                            "economy_tail_ms",
                                            "neural_vad",
                                            "transcript",
                                            "directions"};

// Splits on newlines without keeping them. A final newline adds no extra element, but an empty
// line in the middle gives an empty string, which is why the separator line below is counted.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The file a first run writes: 74 header lines, an empty line, then one line per key in order.
void expect_file_layout(const std::string& text) {
    const auto lines = lines_of(text);
    // With 27 keys this is 74 + 1 + 27 = 102 lines. The assertion leaves the helper on a mismatch,
    // so the fixed indexes below stay in range.
    ASSERT_EQ(lines.size(), 74u + 1 + kKeyOrder.size());
    EXPECT_EQ(lines[0], "# Configuração do Falandro. Edite e reinicie o app.");
    EXPECT_EQ(lines[73], "#                      CABLE-B Input; o seu microfone não é usado).");
    for (std::size_t i = 0; i < 74; ++i) {
        EXPECT_TRUE(lines[i].starts_with("#")) << "header line " << i + 1;
    }
    EXPECT_EQ(lines[74], "");
    for (std::size_t i = 0; i < kKeyOrder.size(); ++i) {
        EXPECT_TRUE(lines[75 + i].starts_with(kKeyOrder[i] + " = ")) << lines[75 + i];
    }
}

// Pins the header's length, its final newline and two of its phrases. The final newline matters
// because render_config puts the header in front of the rest of the file, and without it the next
// text would join the last comment line.
TEST(ConfigHeader, IsTheSeventyFourCommentLines) {
    const std::string header(config_header());
    EXPECT_EQ(lines_of(header).size(), 74u);
    EXPECT_TRUE(header.ends_with("\n"));
    EXPECT_NE(header.find("# quick_phrases: frases curtas (\"Sim.\", \"OK, combinado.\", \"Pode repetir?\") "
                          "saem com uma\n"),
              std::string::npos);
    // The header text varies with the platform words it is given; with the Windows ones the folder
    // name ends in a backslash.
    EXPECT_NE(config_header(audio::platform_words::kWindows).find("e ficam em frases\\ ao lado\n"),
              std::string::npos);
}

struct ParseCase {
    std::string name;
    std::string text;
    std::function<void(Config&)> expected_change;  // applied to the defaults; null when an error is expected
    std::string error;                             // expected error text when expected_change is null
};

class ConfigParse : public ::testing::TestWithParam<ParseCase> {};

// One body serves both outcomes, chosen by whether the case has an expected_change. Successful
// cases compare the whole record, so a key that was wrongly altered fails just like one that was
// not read.
TEST_P(ConfigParse, ReadsTheRecordOrReportsTheReadersText) {
    const auto& c = GetParam();
    auto parsed = parse_config_text(c.text);
    if (c.expected_change) {
        // The streamed error() is evaluated only when the assertion fails, that is, when there is
        // an error to read.
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        // Starts from the defaults, so a key absent from the text must keep its default value.
        Config expected;
        c.expected_change(expected);
        EXPECT_EQ(*parsed, expected);
    } else {
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), c.error);
    }
}

// An integer is accepted for the gain, which is a float, but a float is refused for the tail even
// when it is whole, as 500.0 is. Unknown keys and tables are skipped without an error, while a
// known key of the wrong type, a wrong item inside a list or a repeated key fails the whole text.
// An empty list is a valid value. The case names become test names, so they must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigParse,
    ::testing::Values(
        ParseCase{"Empty", "", [](Config&) {}, {}},
        ParseCase{"OnlyEconomy", "economy = false\n", [](Config& c) { c.economy = false; }, {}},
        ParseCase{"GainInteger", "mic_max_gain_db = 12\n", [](Config& c) { c.mic_max_gain_db = 12.0f; }, {}},
        ParseCase{"GainFloat", "mic_max_gain_db = 12.5\n", [](Config& c) { c.mic_max_gain_db = 12.5f; }, {}},
        ParseCase{"UnknownKeyIgnored", "volume = 3\n[extra]\na = 1\n", [](Config&) {}, {}},
        ParseCase{"Lists",
                  "route_apps = [\"Discord.exe\", \"Zoom.exe\"]\nengines = []\n",
                  [](Config& c) {
                      c.route_apps = {"Discord.exe", "Zoom.exe"};
                  },
                  {}},
        ParseCase{"NegativeTail", "economy_tail_ms = -5\n", nullptr,
                  "invalid value: integer `-5`, expected u64"},
        ParseCase{"FloatTail", "economy_tail_ms = 500.0\n", nullptr,
                  "invalid type: floating point `500.0`, expected u64"},
        ParseCase{"WrongTypeBool", "economy = \"x\"\n", nullptr,
                  "invalid type: string \"x\", expected a boolean"},
        ParseCase{"WrongTypeText", "mic = 3\n", nullptr, "invalid type: integer `3`, expected a string"},
        ParseCase{"TableForText", "[mic]\nname = \"a\"\n", nullptr, "invalid type: map, expected a string"},
        ParseCase{"ListItem", "route_apps = [\"a\", 1]\n", nullptr,
                  "invalid type: integer `1`, expected a string"},
        ParseCase{"TextForList", "engines = \"gemini\"\n", nullptr,
                  "invalid type: string \"gemini\", expected a sequence"},
        ParseCase{"Duplicate", "economy = true\neconomy = false\n", nullptr, "duplicate field `economy`"}),
    [](const auto& p) { return p.param.name; });

// A syntax error comes from the TOML parser, so only the line number is checked and not the full
// wording.
TEST(ConfigParse, SyntaxErrorNamesWhere) {
    auto parsed = parse_config_text("mic = \n");
    ASSERT_FALSE(parsed.has_value());
    EXPECT_NE(parsed.error().find("line 1"), std::string::npos) << parsed.error();
}

template <class Mode>
struct Spelling {
    std::string_view value;
    Mode expected;
};

// Runs one parser over a table of words. The word is printed in quotes on failure, which makes the
// blank and padded entries visible.
template <class Mode>
void expect_spellings(Mode (*parse)(std::string_view), std::initializer_list<Spelling<Mode>> table) {
    for (const auto& [value, expected] : table) {
        EXPECT_EQ(parse(value), expected) << '"' << value << '"';
    }
}

// These parsers cannot fail: a word they do not know gives a fallback mode. Case and surrounding
// spaces are ignored, and case folding covers accented letters too, as "NÃO" and "SAÍDA" show. The
// last rows of the tables hold the unknown words, so a change of fallback shows up there.
TEST(ConfigSpellings, EachTextSettingAcceptsItsWords) {
    // Unknown text and an empty setting both mean Duck.
    expect_spellings<InterruptMode>(parse_interrupt, {{"off", InterruptMode::Off},
                                                      {"NADA", InterruptMode::Off},
                                                      {" desligado ", InterruptMode::Off},
                                                      {"CUT", InterruptMode::Cut},
                                                      {"cortar", InterruptMode::Cut},
                                                      {"duck", InterruptMode::Duck},
                                                      {"whatever", InterruptMode::Duck},
                                                      {"", InterruptMode::Duck}});
    // "talvez" is not a known word and gives Auto, so a misspelt "off" does not switch the guard
    // off.
    expect_spellings<EchoGuardMode>(parse_echo_guard, {{"on", EchoGuardMode::On},
                                                       {"Sim", EchoGuardMode::On},
                                                       {"true", EchoGuardMode::On},
                                                       {"gate", EchoGuardMode::Gate},
                                                       {"TRAVA", EchoGuardMode::Gate},
                                                       {"off", EchoGuardMode::Off},
                                                       {"nao", EchoGuardMode::Off},
                                                       {"NÃO", EchoGuardMode::Off},
                                                       {"false", EchoGuardMode::Off},
                                                       {"auto", EchoGuardMode::Auto},
                                                       {"talvez", EchoGuardMode::Auto}});
    // The fallback is Ordered, so the cheapest strategy applies only when it is asked for by one
    // of its words.
    expect_spellings<EngineStrategy>(parse_engine_strategy, {{"cheapest", EngineStrategy::Cheapest},
                                                             {"Barato", EngineStrategy::Cheapest},
                                                             {"mais-barato", EngineStrategy::Cheapest},
                                                             {"ordered", EngineStrategy::Ordered},
                                                             {"x", EngineStrategy::Ordered}});
    // The whole phrase has to match: "Voz Original" gives Original, but "voz" alone falls back to
    // Mute.
    expect_spellings<WhileSwitching>(parse_while_switching, {{"Voz Original", WhileSwitching::Original},
                                                             {"passthrough", WhileSwitching::Original},
                                                             {" original", WhileSwitching::Original},
                                                             {"mute", WhileSwitching::Mute},
                                                             {"voz", WhileSwitching::Mute}});
    // "sim" turns the echo guard on but is no word for the transcript, where it falls back to Off.
    // Nothing is therefore recorded unless the setting names whose speech to keep.
    expect_spellings<TranscriptMode>(parse_transcript, {{"mine", TranscriptMode::Mine},
                                                        {"eu", TranscriptMode::Mine},
                                                        {"minha", TranscriptMode::Mine},
                                                        {"saida", TranscriptMode::Mine},
                                                        {"SAÍDA", TranscriptMode::Mine},
                                                        {"both", TranscriptMode::Both},
                                                        {"ambos", TranscriptMode::Both},
                                                        {"Todos", TranscriptMode::Both},
                                                        {"off", TranscriptMode::Off},
                                                        {"sim", TranscriptMode::Off}});
}

// translate_incoming decides only what "both" means: true gives Conversation, false gives
// SpeakOnly. An explicit listen word wins over it, so "so-ouvir" with false is still ListenOnly,
// and "FALAR" with true is still SpeakOnly.
TEST(ConfigSpellings, DirectionsDependOnTranslateIncoming) {
    EXPECT_EQ(parse_directions("both", true), DirectionMode::Conversation);
    EXPECT_EQ(parse_directions("both", false), DirectionMode::SpeakOnly);
    EXPECT_EQ(parse_directions("  Listen ", true), DirectionMode::ListenOnly);
    EXPECT_EQ(parse_directions("so-ouvir", false), DirectionMode::ListenOnly);
    EXPECT_EQ(parse_directions("FALAR", true), DirectionMode::SpeakOnly);
    EXPECT_EQ(parse_directions("conversa", true), DirectionMode::Conversation);
}

// Values that are easy to damage on the way through text: quotes, backslashes, a tab, a newline, a
// control character and non-ASCII letters need correct escaping. 0.1f has no exact binary form,
// and the tail of 1234567890123 does not fit in 32 bits.
Config tricky_record() {
    Config c;
    c.mic = "Microfone \"USB\" C:\\fone\ttab";
    c.headphones = "fone\nnova linha \x01 ç 中文";
    c.route_apps = {"ms-teams.exe", "Discord.exe"};
    c.engines = {"gemini", "openai"};
    c.mic_max_gain_db = 0.1f;
    c.economy_tail_ms = 1234567890123ull;
    c.captions = true;
    return c;
}

// Rendering and then parsing must give an equal record, for the defaults as well as for the hard
// values.
TEST(ConfigRender, ReadsBackAsTheSameRecord) {
    for (const Config& c : {Config{}, tricky_record()}) {
        const std::string text = render_config(c);
        ASSERT_TRUE(text.starts_with(config_header()));
        auto parsed = parse_config_text(text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(*parsed, c);
    }
    const std::string text = render_config(Config{});
    // The newline on each side makes the match a complete line, so a mention in the header, where
    // lines begin with "#", cannot satisfy it. The ".0" keeps the value a TOML float.
    EXPECT_NE(text.find("\nmic_max_gain_db = 20.0\n"), std::string::npos);
    EXPECT_NE(text.find("\nroute_apps = []\n"), std::string::npos);
    // Widening 0.1f to double and printing that in full would give 0.10000000149011612; the file
    // must show the short form that still reads back as the same float.
    EXPECT_NE(render_config(tricky_record()).find("\nmic_max_gain_db = 0.1\n"), std::string::npos);
}

// Loading from a path whose folders do not exist creates them and writes the default file.
// save_config does not do this: it reports an error when the folder is missing.
TEST(ConfigLoad, MissingFileIsCreatedWithDefaults) {
    TempDir dir;
    const auto path = dir / "a/b/config.toml";
    auto loaded = load_config(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(*loaded, Config{});
    expect_file_layout(read_text(path));
}

TEST(ConfigLoad, ErrorsCarryThePath) {
    TempDir dir;
    const auto path = dir / "config.toml";
    write_text(path, "economy_tail_ms = -1\n");
    auto loaded = load_config(path);
    ASSERT_FALSE(loaded.has_value());
    // The message is the path, a colon and then the same text that parse_config_text gives.
    EXPECT_EQ(loaded.error(), path.string() + ": invalid value: integer `-1`, expected u64");
    EXPECT_EQ(read_text(path), "economy_tail_ms = -1\n");  // never rewritten
    // The same broken file gives the defaults here, for callers that must go on without a valid
    // file.
    EXPECT_EQ(load_config_or_default(path), Config{});
}

// Covers three ways to fail other than bad values: a path that cannot be read as a file, a folder
// that cannot be created, and bytes that are not UTF-8. None of them may fall back to the defaults
// silently.
TEST(ConfigLoad, UnreadableOrUncreatableFileFails) {
    TempDir dir;
    std::filesystem::create_directory(dir / "config.toml");  // a folder where the file should be
    auto unreadable = load_config(dir / "config.toml");
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_TRUE(unreadable.error().starts_with((dir / "config.toml").string() + ": ")) << unreadable.error();

    write_text(dir / "blocker", "x");  // a file where a folder should be
    // The file is missing, so load_config would create it, but "blocker" is a plain file and no
    // folder can be made below it. The failure has to come back as an error value.
    auto uncreatable = load_config(dir / "blocker/sub/config.toml");
    ASSERT_FALSE(uncreatable.has_value());
    EXPECT_FALSE(std::filesystem::exists(dir / "blocker/sub"));

    // F4 is "ô" in Latin-1. In UTF-8 it opens a four-byte sequence, and the "n" after it is no
    // continuation byte, so the text is invalid; TOML must be UTF-8.
    write_text(dir / "latin1.toml", "mic = \"f\xF4ne\"\n");
    auto latin1 = load_config(dir / "latin1.toml");
    ASSERT_FALSE(latin1.has_value());
    EXPECT_NE(latin1.error().find("UTF-8"), std::string::npos);
}

// The record is checked before anything is written, so a refused save leaves the old file byte for
// byte, hand-written comment included. Spaces, an empty string and a tab all count as blank. A
// blank remote and a blank output share one message, while the hotkey has its own.
TEST(ConfigSave, RefusesBlankDevicesOrHotkeyAndLeavesTheFile) {
    TempDir dir;
    const auto path = dir / "config.toml";
    const std::string original = "# meu comentário\neconomy = false\n";
    write_text(path, original);

    Config blank_remote;
    blank_remote.remote = "   ";
    auto saved = save_config(path, blank_remote);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "escolha o microfone e o alto-falante virtuais (em Avançado)");

    Config blank_output;
    blank_output.output = "";
    EXPECT_EQ(save_config(path, blank_output).error(),
              "escolha o microfone e o alto-falante virtuais (em Avançado)");

    Config blank_hotkey;
    blank_hotkey.hotkey = "\t";
    EXPECT_EQ(save_config(path, blank_hotkey).error(), "o atalho não pode ficar vazio");

    EXPECT_EQ(read_text(path), original);
}

// A successful save replaces the whole file, so comments added by hand are lost and the standard
// header takes their place. The returned record is what the new file reads back as, which lets the
// caller go on with exactly what is on disk.
TEST(ConfigSave, WritesHeaderAndKeysAndReturnsWhatItReadsBack) {
    TempDir dir;
    const auto path = dir / "config.toml";
    write_text(path, "# meu comentário\n");
    const Config c = tricky_record();
    auto saved = save_config(path, c);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(*saved, c);
    const std::string text = read_text(path);
    EXPECT_EQ(text.find("meu comentário"), std::string::npos);
    EXPECT_EQ(load_config(path).value(), c);
    // A count of 1 means that config.toml is the only entry in the folder; the {} is the end
    // iterator.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1)
        << "no temporary file left";
}

TEST(ConfigSave, WriteFailureIsReportedWithThePath) {
    TempDir dir;
    const auto path = dir / "missing-folder/config.toml";
    auto saved = save_config(path, Config{});
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().starts_with(path.string() + ": ")) << saved.error();
}

// The key order can be compared because ordered_json keeps insertion order, whereas plain
// nlohmann::json sorts its keys.
TEST(ConfigJson, SameKeysSameOrderAndRoundTrip) {
    const Config c = tricky_record();
    const auto json = config_to_json(c);
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, kKeyOrder);
    // Converting the float straight to a JSON double would print more digits, so the short form
    // has to be produced on purpose.
    EXPECT_EQ(json["mic_max_gain_db"].dump(), "0.1");
    EXPECT_TRUE(json["economy_tail_ms"].is_number_unsigned());
    EXPECT_EQ(config_from_json(json).value(), c);
    // Going through text as well proves that escaping and number types survive a real exchange,
    // not just a copy in memory.
    EXPECT_EQ(config_from_json(nlohmann::ordered_json::parse(json.dump())).value(), c);
}

TEST(ConfigJson, TypesAreChecked) {
    // Replaces one key in an otherwise valid default object, so an error can come only from that
    // key.
    auto with = [](const char* key, nlohmann::ordered_json value) {
        auto json = config_to_json(Config{});
        json[key] = std::move(value);
        return config_from_json(json);
    };
    EXPECT_EQ(with("mic_max_gain_db", 12).value().mic_max_gain_db, 12.0f);
    // The JSON reader gives the same error texts as the TOML reader, so a message does not depend
    // on where the value came from.
    EXPECT_EQ(with("economy_tail_ms", -1).error(), "invalid value: integer `-1`, expected u64");
    EXPECT_FALSE(with("economy_tail_ms", 1.5).has_value());
    EXPECT_EQ(with("cues", "sim").error(), "invalid type: string \"sim\", expected a boolean");
    EXPECT_FALSE(with("route_apps", nlohmann::ordered_json::array({1})).has_value());
    // The top level must be an object; an array is refused even when it is empty.
    EXPECT_FALSE(config_from_json(nlohmann::ordered_json::array()).has_value());
    // A partial object is accepted, and the keys it leaves out do not cause an error.
    EXPECT_EQ(config_from_json(nlohmann::ordered_json::object({{"economy", false}})).value().economy, false);
}

struct LimitCase {
    const char* name;
    std::string line;
    std::chrono::milliseconds tail;
    float gain_db;
};

class ConfigLimitTest : public testing::TestWithParam<LimitCase> {};

// A file edited by hand may hold any number: the record keeps it, the run uses it within the page's
// limits (one near the type's maximum would overflow the deadlines built from it).
TEST_P(ConfigLimitTest, TheRunUsesThePagesLimits) {
    TempDir dir;
    write_text(dir / "config.toml", GetParam().line);
    const auto loaded = load_config(dir / "config.toml");
    ASSERT_TRUE(loaded) << loaded.error();
    // The limits are applied by these two functions when the value is used and not by load_config,
    // which must accept every number in the table.
    EXPECT_EQ(limited_economy_tail(*loaded), GetParam().tail);
    EXPECT_EQ(limited_mic_max_gain_db(*loaded), GetParam().gain_db);
}

// The tail is held between 200 and 3000 ms and the gain between 0 and 30 dB: 0 ms becomes 200, and
// an infinite gain becomes 30. NaN needs its own rule, since comparisons with it are false and a
// plain clamp would let it through; it gives 20, the default. Each case varies one setting and
// expects the default of the other.
INSTANTIATE_TEST_SUITE_P(Values, ConfigLimitTest,
                         testing::Values(LimitCase{"Defaults", "", 500ms, 20.0f},
                                         LimitCase{"TailNearTheMaximum",
                                                   "economy_tail_ms = 9223372036854775807\n", 3000ms, 20.0f},
                                         LimitCase{"TailZero", "economy_tail_ms = 0\n", 200ms, 20.0f},
                                         LimitCase{"TailInside", "economy_tail_ms = 1200\n", 1200ms, 20.0f},
                                         LimitCase{"GainAbove", "mic_max_gain_db = 1e30\n", 500ms, 30.0f},
                                         LimitCase{"GainNegative", "mic_max_gain_db = -6\n", 500ms, 0.0f},
                                         LimitCase{"GainInfinite", "mic_max_gain_db = inf\n", 500ms, 30.0f},
                                         LimitCase{"GainNotANumber", "mic_max_gain_db = nan\n", 500ms, 20.0f},
                                         LimitCase{"GainInside", "mic_max_gain_db = 12.5\n", 500ms, 12.5f}),
                         test::name_field);

}  // namespace
}  // namespace vesk::app
