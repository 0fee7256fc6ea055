/*
 * Exercises the transcript from its smallest parts up: the file name, the text of one entry, a
 * writer on disk, then the helper that opens a writer for a session. Writer tests hand in pieces
 * of speech with explicit times, so nothing here sleeps. Pieces gather per direction until a tick
 * finds that side quiet for 2.5 seconds, or until a flush, and the test then reads the file back.
 * The session tests start from a setting and check the returned writer, the folder and the log
 * lines.
 */
#include "app/jobs/transcript_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace vesk::app {
namespace {

using namespace std::chrono_literals;
using pipeline::Direction;
using test::read_text;
using test::TempDir;
using Clock = TranscriptWriter::Clock;

// Must match the written header byte for byte, since body() searches for it to find where the
// entries begin. The blank line at its end belongs to it.
constexpr std::string_view kIntro =
    "Gerada pelas transcrições do próprio motor (podem ter erros de reconhecimento). Tempo desde o início "
    "da sessão.\n\n";
// Follows the intro directly, and only in files that record both sides.
constexpr std::string_view kScope =
    "Escopo no início da sessão: conversa inteira. Peça o consentimento dos participantes antes de "
    "registrar a conversa. Este aviso não comprova consentimento.\n\n";

// sys_days counts whole days from 1970 in UTC, so the time zone of the machine running the tests
// has no effect. utc(1970, 1, 1, 0, 0, 7) is seven seconds after the epoch.
std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
    return std::chrono::sys_days{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}} +
           std::chrono::hours(hh) + std::chrono::minutes(mm) + std::chrono::seconds(ss);
}

// Keeps the nine permission bits and drops the file type, so results compare directly with 0700 or
// 0600. A failed stat leaves the zeroed struct, and the 0 returned then fails the caller's
// comparison as well.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

// The text in what becomes part of the test's name, so it may hold only letters, digits and
// underscores and must differ between cases.
struct NameCase {
    const char* what;
    std::chrono::system_clock::time_point when;
    std::string name;
};

class TranscriptFileName : public ::testing::TestWithParam<NameCase> {};

TEST_P(TranscriptFileName, IsTheUtcStampZeroPadded) {
    EXPECT_EQ(transcript_file_name(GetParam().when), GetParam().name);
}

// Fractions of a second are cut, not rounded: 23:59:59.999 on 29 February stays 235959, where
// rounding would give 1 March. One nanosecond before the epoch is held at 1970 and does not become
// 1969-12-31_235959.
INSTANTIATE_TEST_SUITE_P(
    Stamps, TranscriptFileName,
    ::testing::Values(NameCase{"Afternoon", utc(2026, 12, 11, 16, 17, 0), "2026-12-11_161700_UTC.md"},
                      NameCase{"LeapDayDropsTheMilliseconds", utc(2024, 2, 29, 23, 59, 59) + 999ms,
                               "2024-02-29_235959_UTC.md"},
                      NameCase{"NextCentury", utc(2100, 3, 1, 0, 0, 7), "2100-03-01_000007_UTC.md"},
                      NameCase{"Epoch", utc(1970, 1, 1, 0, 0, 0), "1970-01-01_000000_UTC.md"},
                      // A clock before 1970 counts as 1970.
                      NameCase{"Before1970CountsAs1970", utc(1969, 7, 20, 20, 17, 40),
                               "1970-01-01_000000_UTC.md"},
                      NameCase{"JustBeforeTheEpoch", std::chrono::system_clock::time_point{} - 1ns,
                               "1970-01-01_000000_UTC.md"}),
    [](const ::testing::TestParamInfo<NameCase>& param_info) { return std::string(param_info.param.what); });

// Hours keep counting past 24 because the time is an offset from the start of the session: 25 h
// 3.999 s prints as 25:00:03.
TEST(TranscriptEntry, FollowsTheTemplateWithHoursPastADay) {
    EXPECT_EQ(transcript_entry(25h + 3s + 999ms, Direction::Outbound, "pt-BR", "en-US", "olá", "hello"),
              "- **25:00:03 · eu** (pt-BR → en-US)\n  - original: olá\n  - tradução: hello\n");
    // An empty original keeps its line, with the space after the colon, so the entry still has
    // three lines. White space around the translation is trimmed.
    EXPECT_EQ(transcript_entry(3min + 7s, Direction::Inbound, "en-US", "pt-BR", "", "  oi \t"),
              "- **00:03:07 · outro lado** (en-US → pt-BR)\n  - original: \n  - tradução: oi\n");
    // Unicode white space (a no-break space and an ideographic space) separates words too.
    EXPECT_EQ(transcript_entry(0s, Direction::Outbound, "pt-BR", "en-US", "  olá   mundo\n",
                               "a\u00a0\u00a0b\u3000c"),
              "- **00:00:00 · eu** (pt-BR → en-US)\n  - original: olá mundo\n  - tradução: a b c\n");
}

// A writer in a temporary folder, driven by a clock the test steps.
class TranscriptWriterTest : public ::testing::Test {
  protected:
    // Replaces the fixture's writer and updates path for the readers below. The new writer is
    // created before the assignment destroys the old one, so a second call with the same name
    // meets a file the first writer has not let go of. A reference from an earlier call dangles
    // after that.
    TranscriptWriter& open(TranscriptMode mode, std::string name = "2026-12-11_161700_UTC.md") {
        // Neither cfg nor transcripts exists on the first call, so create() has to make both
        // folders.
        path = dir / "cfg" / "transcripts" / name;
        auto created = TranscriptWriter::create(path, mode, {"pt-BR", "en-US"}, t0);
        EXPECT_TRUE(created.has_value()) << created.error();
        writer = std::move(*created);
        return *writer;
    }
    // Returns the entries alone, so a test can compare them exactly without repeating the header.
    std::string body() const {
        const std::string text = read_text(path);
        const std::size_t end = text.find(kIntro);
        EXPECT_NE(end, std::string::npos);
        std::string rest = text.substr(end + kIntro.size());
        // Removed only when it comes straight after the intro, which lets one helper serve both
        // modes.
        if (rest.starts_with(kScope)) {
            rest = rest.substr(kScope.size());
        }
        return rest;
    }

    // Declared before writer and therefore destroyed after it.
    TempDir dir;
    std::filesystem::path path;
    // A start far from the clock's zero shows that entries are relative: a piece at t0 + 2s must
    // print 00:00:02, not 1000:00:02.
    Clock::time_point t0 = Clock::time_point{} + 1000h;
    std::unique_ptr<TranscriptWriter> writer;
};

// The header is on disk as soon as the writer is created, with no piece, tick or flush. Its title
// is the file name without the extension.
TEST_F(TranscriptWriterTest, HeaderShowsTheScopeNoticeOnlyForBothSides) {
    open(TranscriptMode::Both);
    EXPECT_EQ(read_text(path), "# Transcrição do VESK — 2026-12-11_161700_UTC\n\n" + std::string(kIntro) +
                                   std::string(kScope));
    open(TranscriptMode::Mine, "2026-12-11_161701_UTC.md");
    EXPECT_EQ(read_text(path), "# Transcrição do VESK — 2026-12-11_161701_UTC\n\n" + std::string(kIntro));
}

// The tick comes 8 seconds after the last outbound piece and writes that entry, so the flush finds
// nothing more to write. The inbound pieces came first and would show at 00:00:01 if they had been
// kept.
TEST_F(TranscriptWriterTest, MineLeavesNoTraceOfTheOtherSide) {
    auto& w = open(TranscriptMode::Mine);
    w.append_original(Direction::Inbound, "hello there", t0 + 1s);
    w.append_translation(Direction::Inbound, "olá", t0 + 1s);
    w.append_original(Direction::Outbound, "bom dia", t0 + 2s);
    w.append_translation(Direction::Outbound, "good morning", t0 + 2s);
    w.tick(t0 + 10s);
    w.flush();
    EXPECT_EQ(body(),
              "- **00:00:02 · eu** (pt-BR → en-US)\n  - original: bom dia\n  - tradução: good morning\n");
}

TEST_F(TranscriptWriterTest, BothSidesInterleaveInTheOrderTheyWereFlushed) {
    auto& w = open(TranscriptMode::Both);
    // The user starts first, but the other side falls quiet first.
    w.append_original(Direction::Outbound, "Olá,", t0 + 1s);
    w.append_original(Direction::Inbound, "Hi", t0 + 2s);
    w.append_original(Direction::Outbound, " tudo", t0 + 3s);
    w.append_translation(Direction::Inbound, "Oi", t0 + 3s);
    w.append_original(Direction::Outbound, " bem?", t0 + 4s);
    w.tick(t0 + 5s + 499ms);  // the other side's last piece is 2.499 s old
    EXPECT_EQ(body(), "");
    // The inbound side's last piece, its translation, came at 3 s, so it is now quiet for exactly
    // 2.5 s and is written. The outbound side spoke at 4 s, has waited 1.5 s and stays open.
    w.tick(t0 + 5s + 500ms);
    w.append_translation(Direction::Outbound, "Hello, how are you?", t0 + 6s);
    // The translation at 6 s joined the open utterance and restarted its wait, which ends at 8.5
    // s. The entry still carries the time of its first piece, 00:00:01, below one stamped
    // 00:00:02.
    w.tick(t0 + 8s + 500ms);
    // Pieces after a flush start a new utterance with its own time.
    w.append_original(Direction::Inbound, "Fine", t0 + 9s);
    w.flush();
    w.flush();  // nothing left: nothing more written
    EXPECT_EQ(body(),
              "- **00:00:02 · outro lado** (en-US → pt-BR)\n  - original: Hi\n  - tradução: Oi\n"
              "- **00:00:01 · eu** (pt-BR → en-US)\n  - original: Olá, tudo bem?\n"
              "  - tradução: Hello, how are you?\n"
              "- **00:00:09 · outro lado** (en-US → pt-BR)\n  - original: Fine\n  - tradução: \n");
}

// An utterance of white space is dropped together with its start time: the translation at 5 s is
// stamped 00:00:05, not 00:00:01. Text on either side is enough for an entry.
TEST_F(TranscriptWriterTest, OnlyWhitespaceWritesNothingAndOnlyATranslationIsAnEntry) {
    auto& w = open(TranscriptMode::Both);
    w.append_original(Direction::Outbound, "   ", t0 + 1s);
    w.append_translation(Direction::Outbound, " \n", t0 + 1s);
    w.tick(t0 + 4s);
    EXPECT_EQ(body(), "");
    w.append_translation(Direction::Outbound, "just this", t0 + 5s);
    w.tick(t0 + 8s);
    EXPECT_EQ(body(), "- **00:00:05 · eu** (pt-BR → en-US)\n  - original: \n  - tradução: just this\n");
}

TEST_F(TranscriptWriterTest, FolderAndFileArePrivateAndASecondRunInTheSameSecondTruncates) {
    auto& first = open(TranscriptMode::Both);
    first.append_original(Direction::Outbound, "primeira", t0);
    first.flush();
    // Shows the text really reached the disk, so the comparison after the second open proves it
    // was truncated away.
    ASSERT_NE(read_text(path).find("primeira"), std::string::npos);
    EXPECT_EQ(mode_of(path.parent_path()), 0700U);
    EXPECT_EQ(mode_of(path), 0600U);

    // A file left readable by someone else is made private when it is reused.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    // The mode passed when opening a file counts only if the file is created, so a reused one
    // needs its permissions set separately.
    open(TranscriptMode::Mine);
    EXPECT_EQ(read_text(path), "# Transcrição do VESK — 2026-12-11_161700_UTC\n\n" + std::string(kIntro));
    EXPECT_EQ(mode_of(path), 0600U);
}

TEST(TranscriptWriterFailures, WritesThatFailAreIgnored) {
    if (::access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "no writable /dev/full";
    }
    // Every write fails with "no space left"; the writer carries on.
    auto writer =
        TranscriptWriter::create("/dev/full", TranscriptMode::Both, {"pt-BR", "en-US"}, Clock::now());
    // Creation succeeds although the header cannot be stored: a failed write does not count as a
    // failure to open.
    ASSERT_TRUE(writer.has_value()) << writer.error();
    (*writer)->append_original(Direction::Outbound, "olá", Clock::now());
    (*writer)->flush();
    (*writer)->append_original(Direction::Outbound, "de novo", Clock::now());
    (*writer)->flush();
    EXPECT_EQ((*writer)->path(), "/dev/full");
}

// The run's side: the setting decides, and the log says where the transcript goes or why there is none.
class SessionTranscriptTest : public ::testing::Test {
  protected:
    std::vector<std::string> log_lines() const {
        return vesk::test::log_lines(dir / "falandro.log");
    }

    TempDir dir;
    // Initialised after dir, whose path it uses; the order of these members matters.
    AppLogPtr log = AppLog::open(dir / "falandro.log");
    // The wall time only names the file. Entry times come from the separate Clock value passed
    // beside it.
    std::chrono::system_clock::time_point wall = utc(2026, 12, 11, 16, 17, 0);
};

// Spellings are matched as whole words after trimming, whatever their case. Anything unknown, such
// as "mine please", means off, so a typing mistake does not start a recording.
TEST_F(SessionTranscriptTest, SpellingsChooseTheMode) {
    struct Case {
        std::string setting;
        bool scope_notice;
    };
    for (const Case& c : {Case{" MINE ", false}, Case{"saída", false}, Case{"Eu", false},
                          Case{"\tBoth\n", true}, Case{"todos", true}, Case{"AMBOS", true}}) {
        // Each case gets its own folder because the fixed wall time gives them all the same file
        // name.
        TempDir config_dir;
        Config config;
        config.transcript = c.setting;
        auto writer = open_session_transcript(config_dir / "config.toml", config, *log, Clock::now(), wall);
        ASSERT_NE(writer, nullptr) << c.setting;
        const std::string text = read_text(writer->path());
        // The scope notice tells the two modes apart from outside, as it is written for both sides
        // only.
        EXPECT_EQ(text.find("Escopo no início") != std::string::npos, c.scope_notice) << c.setting;
    }
    for (const std::string off : {"off", "", "yes", "sim", "mine please"}) {
        TempDir config_dir;
        Config config;
        config.transcript = off;
        EXPECT_EQ(open_session_transcript(config_dir / "config.toml", config, *log, Clock::now(), wall),
                  nullptr)
            << off;
        // With the transcript off, not even the folder is created.
        EXPECT_FALSE(std::filesystem::exists(config_dir / "transcripts")) << off;
    }
}

TEST_F(SessionTranscriptTest, LogsWhereItGoesOrWhyNot) {
    Config config;
    config.transcript = "both";
    auto writer = open_session_transcript(dir / "cfg" / "config.toml", config, *log, Clock::now(), wall);
    ASSERT_NE(writer, nullptr);
    const auto expected = dir / "cfg" / "transcripts" / "2026-12-11_161700_UTC.md";
    EXPECT_EQ(writer->path(), expected);

    // A file where the folder should be.
    test::write_text(dir / "blocked" / "transcripts", "");
    // The plain file makes it impossible to create the folder. The session gets no writer, and the
    // log names the path that was tried.
    EXPECT_EQ(open_session_transcript(dir / "blocked" / "config.toml", config, *log, Clock::now(), wall),
              nullptr);
    const auto blocked = dir / "blocked" / "transcripts" / "2026-12-11_161700_UTC.md";
    EXPECT_THAT(log_lines(), ::testing::ElementsAre("transcrição desta sessão em " + expected.string(),
                                                    ::testing::StartsWith("aviso: sem transcrição (" +
                                                                          blocked.string() + "): ")));
    // Without a folder in the configuration path, the transcripts go to ./transcripts.
    EXPECT_EQ(transcripts_folder("config.toml"), std::filesystem::path("./transcripts"));
}

}  // namespace
}  // namespace vesk::app
