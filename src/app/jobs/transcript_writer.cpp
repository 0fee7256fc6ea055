/*
 * Gathers the recognized and translated text of both directions in memory and appends it to a
 * private Markdown file, one entry per utterance. The append methods go through side_for, which
 * times the utterance, and tick writes a side out once it has been quiet long enough. The run must
 * therefore call tick regularly, and flush before it destroys the writer, because the destructor
 * writes no pending text. No method takes a lock, so calls must not overlap.
 */
#include "app/jobs/transcript_writer.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/files.h"
#include "common/text.h"
#include "common/utf8_path.h"

namespace vesk::app {

namespace {

using namespace std::chrono_literals;

constexpr auto kQuietBeforeEntry = 2500ms;

std::string_view side_label(pipeline::Direction side) {
    return side == pipeline::Direction::Outbound ? "eu" : "outro lado";
}

}  // namespace

std::filesystem::path transcripts_folder(const std::filesystem::path& config_path) {
    return config_folder(config_path) / "transcripts";
}

std::string transcript_file_name(std::chrono::system_clock::time_point wall_now) {
    // A clock set before 1970 is held at the epoch, giving 1970-01-01_000000_UTC.md. Otherwise the
    // whole days are split off and the rest becomes the time: 90061 seconds is day 1 plus
    // 01:01:01, so 1970-01-02_010101_UTC.md. The fixed widths make names sort by time.
    const auto seconds = std::max(std::chrono::floor<std::chrono::seconds>(wall_now).time_since_epoch(), 0s);
    const std::chrono::sys_seconds instant{seconds};
    const auto day = std::chrono::floor<std::chrono::days>(instant);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss time{instant - day};
    return fmt::format("{:04}-{:02}-{:02}_{:02}{:02}{:02}_UTC.md", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count());
}

std::string transcript_header(std::string_view stem, TranscriptMode mode) {
    std::string header = fmt::format(
        "# Transcrição do VESK — {}\n\n"
        "Gerada pelas transcrições do próprio motor (podem ter erros de reconhecimento). Tempo desde o "
        "início da sessão.\n\n",
        stem);
    // The consent notice goes only into files that record both sides; the other mode leaves out
    // what the other side says.
    if (mode == TranscriptMode::Both) {
        header +=
            "Escopo no início da sessão: conversa inteira. Peça o consentimento dos participantes antes de "
            "registrar a conversa. Este aviso não comprova consentimento.\n\n";
    }
    return header;
}

std::string transcript_entry(std::chrono::nanoseconds elapsed, pipeline::Direction side,
                             std::string_view source_language, std::string_view target_language,
                             std::string_view original, std::string_view translation) {
    // Fractions of a second are cut off and a negative time becomes 0. For example, 3725 seconds
    // prints as 01:02:05; hours do not wrap at 24.
    const auto total =
        std::max(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), std::int64_t{0});
    // Whitespace is normalized because the text arrives in pieces, and a line break inside it
    // would break the list item.
    return fmt::format("- **{:02}:{:02}:{:02} · {}** ({} → {})\n  - original: {}\n  - tradução: {}\n",
                       total / 3600, total / 60 % 60, total % 60, side_label(side), source_language,
                       target_language, text::normalize_whitespace(original),
                       text::normalize_whitespace(translation));
}

std::expected<std::unique_ptr<TranscriptWriter>, std::string> TranscriptWriter::create(
    const std::filesystem::path& file_path, TranscriptMode mode, Languages languages, Clock::time_point now) {
    // Transcripts hold both sides of a conversation: nobody else on the machine reads them.
    const auto folder = file_path.parent_path();
    // A bare file name has an empty parent path, for which there is no folder to create.
    if (!folder.empty()) {
        std::error_code ec;
        const bool created = std::filesystem::create_directories(folder, ec);
        if (ec) {
            return std::unexpected(files::describe(ec));
        }
        // Owner-only access is set just on a folder created by this call; one that already existed
        // keeps its permissions. A failure here is not reported, and the file is still created
        // with private access of its own.
        if (created) {
            std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace, ec);
        }
    }
    auto file = files::AppendFile::create(file_path, files::Access::Private);
    if (!file) {
        return std::unexpected(files::describe(file.error()));
    }
    std::unique_ptr<TranscriptWriter> writer(
        new TranscriptWriter(std::move(*file), file_path, mode, std::move(languages), now));
    // Errors are ignored here and below: a transcript that misses an entry must not disturb the call.
    (void)writer->file_.append(transcript_header(utf8_of(file_path.stem()), mode));
    return writer;
}

TranscriptWriter::TranscriptWriter(files::AppendFile file, std::filesystem::path path, TranscriptMode mode,
                                   Languages languages, Clock::time_point start)
    : file_(std::move(file)), path_(std::move(path)), mode_(mode), session_start_(start) {
    // The sides are indexed by the numeric value of Direction, so this relies on Outbound being 0
    // and Inbound being 1. The inbound side has the languages swapped. Side 0 must copy before
    // side 1 moves, or it would be left with moved-from strings.
    sides_[0].source_language = languages.my_language;
    sides_[0].target_language = languages.target_language;
    sides_[1].source_language = std::move(languages.target_language);
    sides_[1].target_language = std::move(languages.my_language);
}

TranscriptWriter::~TranscriptWriter() = default;

// Returns null for the inbound side in Mine mode, which is how the append methods drop that text.
// Otherwise it records the start on the first piece only and renews last_piece on each one, so an
// entry carries the time its utterance began while further pieces hold back its writing.
TranscriptWriter::Side* TranscriptWriter::side_for(pipeline::Direction side, Clock::time_point now) {
    if (mode_ == TranscriptMode::Mine && side == pipeline::Direction::Inbound) {
        return nullptr;
    }
    Side& s = sides_[static_cast<std::size_t>(side)];
    if (!s.utterance_start) {
        s.utterance_start = now - session_start_;
    }
    s.last_piece = now;
    return &s;
}

void TranscriptWriter::append_original(pipeline::Direction side, std::string_view piece,
                                       Clock::time_point now) {
    if (Side* s = side_for(side, now)) {
        s->original += piece;
    }
}

void TranscriptWriter::append_translation(pipeline::Direction side, std::string_view piece,
                                          Clock::time_point now) {
    if (Side* s = side_for(side, now)) {
        s->translation += piece;
    }
}

void TranscriptWriter::tick(Clock::time_point now) {
    for (std::size_t i = 0; i < 2; ++i) {
        // A side without pending pieces has no last_piece and is skipped, so an idle tick writes
        // nothing.
        if (sides_[i].last_piece && now - *sides_[i].last_piece >= kQuietBeforeEntry) {
            flush_side(i);
        }
    }
}

void TranscriptWriter::flush() {
    flush_side(0);
    flush_side(1);
}

void TranscriptWriter::flush_side(std::size_t index) {
    Side& s = sides_[index];
    // The side is emptied before the blank check, so even an utterance of nothing but spaces is
    // cleared and the next piece starts with a fresh time. The languages stay, as they hold for
    // the whole session.
    const std::string original = std::exchange(s.original, {});
    const std::string translation = std::exchange(s.translation, {});
    const auto start = std::exchange(s.utterance_start, std::nullopt);
    s.last_piece.reset();
    // One text is enough for an entry: an original whose translation never came is still written,
    // with the translation left blank.
    if (text::trim(original).empty() && text::trim(translation).empty()) {
        return;
    }
    (void)file_.append(transcript_entry(start.value_or(Clock::duration::zero()),
                                        static_cast<pipeline::Direction>(index), s.source_language,
                                        s.target_language, original, translation));
}

// Returns null both when transcripts are off and when the file cannot be created; the second case
// is logged and the session goes on, so callers must accept null. The wall clock only names the
// file, while `now` is the zero point for the entry times and must come from the same clock as
// later calls.
std::unique_ptr<TranscriptWriter> open_session_transcript(const std::filesystem::path& config_path,
                                                          const Config& config, AppLog& log,
                                                          TranscriptWriter::Clock::time_point now,
                                                          std::chrono::system_clock::time_point wall_now) {
    const TranscriptMode mode = parse_transcript(config.transcript);
    if (mode == TranscriptMode::Off) {
        return nullptr;
    }
    const auto path = transcripts_folder(config_path) / transcript_file_name(wall_now);
    auto writer = TranscriptWriter::create(path, mode, {config.my_language, config.target_language}, now);
    if (!writer) {
        log.line(fmt::format("aviso: sem transcrição ({}): {}", utf8_of(path), writer.error()));
        return nullptr;
    }
    log.line(fmt::format("transcrição desta sessão em {}", utf8_of(path)));
    return std::move(*writer);
}

}  // namespace vesk::app
